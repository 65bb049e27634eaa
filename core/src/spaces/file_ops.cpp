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

namespace {

// One visit of the directory; with `fail_after`, the read of the entry after
// that many names fails with its error number instead of reading.
DirVisit visit_names(const std::filesystem::path& dir, std::optional<std::pair<size_t, int>> fail_after,
                     const NameVisitor& visit) {
  DirVisit outcome;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    outcome.open_error = last_error();
    return outcome;
  }
  size_t visited = 0;
  for (;;) {
    if (fail_after && visited == fail_after->first) {
      outcome.entry_error = system_error_text(fail_after->second);
      break;
    }
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      // A failed read is not retried: the stream's position after it is
      // unspecified, and retrying could loop for ever on a bad block.
      if (errno != 0) outcome.entry_error = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++visited;
    visit(name);
  }
  ::closedir(handle);
  return outcome;
}

}  // namespace

DirListing list_dir(const std::filesystem::path& dir) {
  DirListing listing;
  DirVisit outcome = visit_dir(dir, [&](std::string_view name) { listing.names.emplace_back(name); });
  listing.open_error = std::move(outcome.open_error);
  listing.entry_error = std::move(outcome.entry_error);
  return listing;
}

DirVisit visit_dir(const std::filesystem::path& dir, const NameVisitor& visit) {
  return visit_names(dir, std::nullopt, visit);
}

DirVisit visit_dir_failing_after_for_testing(const std::filesystem::path& dir, size_t readable,
                                             int errnum, const NameVisitor& visit) {
  return visit_names(dir, std::pair{readable, errnum}, visit);
}

}  // namespace quorvel::spaces::files
