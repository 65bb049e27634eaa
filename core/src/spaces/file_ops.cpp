/*
 * Wraps POSIX file calls so that a failure becomes text and success an empty optional. Some calls
 * go straight to the system, while others use backup::io, whose error numbers are converted here.
 * Both directory readers share visit_names: list_dir collects the names through visit_dir, and the
 * test hook adds a simulated read error.
 */
#include "spaces/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "backup/file_io.h"

namespace quorvel::spaces::files {

std::string system_error_text(int errnum) { return std::strerror(errnum); }

namespace {
// Must run directly after the failed call, before anything else can change errno.
SysStatus last_error() { return system_error_text(errno); }
}  // namespace

namespace {
SysStatus from_errnum(int errnum) {
  if (errnum == 0) return std::nullopt;
  return system_error_text(errnum);
}
}  // namespace

SysStatus create_exclusive(const std::filesystem::path& path, unsigned mode) {
  backup::io::Opened opened = backup::io::create_exclusive(path, mode);
  if (!opened.ok()) return system_error_text(opened.errnum);
  // The mode given to open() is narrowed by the umask; set it exactly.
  SysStatus result;
  // The error text is taken before close and unlink, which may overwrite errno.
  if (::fchmod(opened.fd, static_cast<mode_t>(mode)) != 0) result = last_error();
  ::close(opened.fd);
  // A file whose bits could not be set is not left behind.
  if (result) (void)::unlink(path.c_str());
  return result;
}

SysStatus remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return last_error();
}

bool exists(const std::filesystem::path& path) {
  struct stat info {};
  // False covers every failure of stat, such as a directory that may not be searched, so it does
  // not prove that the name is free.
  return ::stat(path.c_str(), &info) == 0;
}

bool certainly_absent(const std::filesystem::path& path) {
  struct stat info {};
  // errno is looked at only after a failure, because a successful call does not reset it.
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

SysStatus hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return from_errnum(backup::io::hard_link(from, to));
}

SysStatus sync_path(const std::filesystem::path& path) { return from_errnum(backup::io::sync_path(path)); }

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
    // With {2, EIO}, two names are visited and the third read fails. The check comes before
    // readdir, so a directory of exactly two names fails as well.
    if (fail_after && visited == fail_after->first) {
      outcome.entry_error = system_error_text(fail_after->second);
      break;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because the visitor may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      // A failed read is not retried: the stream's position after it is
      // unspecified, and retrying could loop for ever on a bad block.
      if (errno != 0) outcome.entry_error = last_error();
      break;
    }
    // Points into the directory stream's entry, which the next read may overwrite; a visitor that
    // keeps the name must copy it, as list_dir does.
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
