#include "hotkeys/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::app_lib::hotkeys {
namespace {

Error write_error(const std::filesystem::path& file, int errnum) {
  return fail(fmt::format("写文件失败 {}:{}", file.string(), std::strerror(errnum)));
}

// 0, or the error number of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress and no reason: don't spin
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// Makes the rename durable. The file is already in place whatever happens
// here, so a failure is not reported.
void sync_directory_best_effort(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path replacement_temp_path(const std::filesystem::path& file) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  return temp;
}

Status replace_file(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path temp = replacement_temp_path(file);
  // A temporary file left by a crash is simply overwritten; a symbolic link
  // in its place is refused rather than followed.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return write_error(file, errno);
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlink(temp.c_str());
    return write_error(file, err);
  }
  sync_directory_best_effort(file.parent_path());
  return {};
}

}  // namespace quorvel::app_lib::hotkeys
