/*
 * Makes sure the data directory exists and is private to its owner, creating the path first and
 * narrowing the permission bits second. Either failure comes back as a sentence with the path.
 */
#include "spaces/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "spaces/file_ops.h"

namespace quorvel::spaces {

Status ensure_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(fmt::format("建数据目录失败 {}:{}", data_dir.string(), ec.message()));
  if (::chmod(data_dir.c_str(), S_IRWXU) != 0) {
    // Saved at once, because building the message could change errno.
    int err = errno;
    return fail(fmt::format("收紧数据目录权限失败 {}:{}", data_dir.string(),
                            files::system_error_text(err)));
  }
  return {};
}

}  // namespace quorvel::spaces
