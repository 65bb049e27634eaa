/*
 * Takes a file's identity from one stat call, so the file must exist but need not be opened.
 */
#include "spaces/native_file_key.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "spaces/file_ops.h"

namespace quorvel::spaces {

Result<NativeFileKey> native_file_key(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Saved at once, because building the message could overwrite errno.
    int err = errno;
    return fail(fmt::format("读文件身份失败 {}:{}", path.string(), files::system_error_text(err)));
  }
  return NativeFileKey{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace quorvel::spaces
