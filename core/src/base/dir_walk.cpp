/*
 * Lists one directory through readdir, handing names and failed reads to two callbacks. Both
 * public walks share walk_entries; the testing one passes a predicate that replaces chosen reads
 * with a failure.
 */
#include "base/dir_walk.h"

#include <dirent.h>

#include <cerrno>

namespace quorvel {

namespace {

int walk_entries(const std::filesystem::path& dir, const std::function<bool(size_t)>* fails, int fail_errnum,
         const DirWalkName& name, const DirWalkUnreadable& unreadable) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return errno;
  size_t failed_in_a_row = 0;
  for (size_t read = 0;; ++read) {
    int errnum = 0;
    const dirent* entry = nullptr;
    // A simulated failure leaves the stream where it is, so the entry is delayed, not lost.
    if (fails != nullptr && (*fails)(read)) {
      errnum = fail_errnum;
    } else {
      // readdir returns null both at the end and on failure; only a cleared errno tells them
      // apart.
      errno = 0;
      entry = ::readdir(handle);
      if (entry == nullptr) errnum = errno;
    }
    if (entry == nullptr && errnum == 0) break;  // the end of the directory
    if (entry == nullptr) {
      unreadable(errnum);
      // Giving up still closes the stream and returns 0.
      if (++failed_in_a_row >= kMaxFailedReadsInARow) break;
      continue;
    }
    failed_in_a_row = 0;
    const std::string_view stored = entry->d_name;
    if (stored == "." || stored == "..") continue;
    name(stored);
  }
  ::closedir(handle);
  return 0;
}

}  // namespace

int walk_dir(const std::filesystem::path& dir, const DirWalkName& name, const DirWalkUnreadable& unreadable) {
  return walk_entries(dir, nullptr, 0, name, unreadable);
}

int walk_dir_failing_reads_for_testing(const std::filesystem::path& dir, const std::function<bool(size_t)>& fails,
                                       int errnum, const DirWalkName& name, const DirWalkUnreadable& unreadable) {
  return walk_entries(dir, &fails, errnum, name, unreadable);
}

}  // namespace quorvel
