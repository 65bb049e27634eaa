#include "spaces/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace quorvel::spaces::files {

std::string system_error_text(int errnum) { return std::strerror(errnum); }

namespace {
SysStatus last_error() { return system_error_text(errno); }
}  // namespace

SysStatus create_exclusive(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  // The mode given to open() is narrowed by the umask; set it exactly.
  SysStatus result;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) result = last_error();
  ::close(fd);
  if (result) (void)::unlink(path.c_str());
  return result;
}

SysStatus remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return last_error();
}

bool exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool certainly_absent(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

SysStatus hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return last_error();
}

SysStatus sync_path(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  SysStatus result;
  if (::fsync(fd) != 0) result = last_error();
  ::close(fd);
  return result;
}

void sync_dir_best_effort(const std::filesystem::path& dir) {
  (void)sync_path(dir.empty() ? std::filesystem::path(".") : dir);
}

DirListing list_dir(const std::filesystem::path& dir) {
  DirListing listing;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    listing.open_error = last_error();
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) listing.entry_error = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
  ::closedir(handle);
  return listing;
}

}  // namespace quorvel::spaces::files
