/*
 * Empties a staging directory of plaintext copies and reports what stays. The work for both public
 * sweeps is done by sweep_with; they differ only in the walk they pass in. It first settles
 * whether the directory exists and is a real one, then judges each name the walk delivers by its
 * form and its file type, and only a name that passes both is unlinked. A failure on one entry
 * goes into the report and does not stop the walk.
 */
#include "backup/staging/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "backup/file_io.h"
#include "base/dir_walk.h"
#include "spaces/space_files.h"
#include "text/unicode.h"

namespace quorvel::backup::staging {
namespace {

constexpr std::string_view PLAINTEXT_SUFFIX = ".sqlite3";

// "<ULID>.sqlite3" with at most one of SQLite's companion suffixes.
bool is_plaintext_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  // At most one suffix is taken off. "<ULID>.sqlite3-wal" comes down to the ULID, while in
  // "<ULID>.sqlite3-shm-wal" the "-shm" stays and the name is refused.
  for (std::string_view companion : {spaces::JOURNAL_SUFFIX, spaces::WAL_SUFFIX, spaces::SHM_SUFFIX}) {
    if (name.ends_with(companion)) {
      name.remove_suffix(companion.size());
      break;
    }
  }
  if (!name.ends_with(PLAINTEXT_SUFFIX)) return false;
  name.remove_suffix(PLAINTEXT_SUFFIX.size());
  return spaces::is_ulid_name(name);
}

// Judged from the entry itself: a link to a regular file is not one.
bool is_plain_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Dirty unreadable_dir(const std::filesystem::path& dir, std::string why) {
  Dirty dirty;
  dirty.undeletable.push_back({dir, std::move(why)});
  return dirty;
}

}  // namespace

Status ensure_real_dir(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return fail(fmt::format("看不到备份暂存目录 {}:{}", io::display_text(dir), io::error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(fmt::format(
        "{} 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本",
        io::display_text(dir)));
  }
  return {};
}

namespace {

// The sweep over a given walk of the directory.
template <class Walk>
Cleanliness sweep_with(const std::filesystem::path& dir, Walk walk) {
  struct stat info {};
  // A dangling link is still an entry to lstat, so only a path with nothing at it counts as
  // missing.
  if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) return Clean{};
  // Any other failure to see the directory is reported by the check below.
  if (Status real = ensure_real_dir(dir); !real) return unreadable_dir(dir, real.error().message);

  Dirty dirty;
  const int open_errnum = walk(
      [&](std::string_view name) {
        std::filesystem::path path = dir / name;
        if (!is_plaintext_name(name) || !is_plain_regular_file(path)) {
          dirty.unrecognised.push_back(std::move(path));
          return;
        }
        // A file that has vanished since the check (ENOENT) counts neither as removed nor as left
        // behind.
        if (::unlink(path.c_str()) == 0) {
          ++dirty.removed;
        } else if (errno != ENOENT) {
          dirty.undeletable.push_back({std::move(path), io::error_text(errno)});
        }
      },
      // The entries after one that can't be read are still swept.
      [&](int errnum) { dirty.undeletable.push_back({dir, fmt::format("读目录项失败:{}", io::error_text(errnum))}); });
  if (open_errnum != 0) return unreadable_dir(dir, fmt::format("读目录失败:{}", io::error_text(open_errnum)));
  // With three files deleted and nothing left the result is Clean, and the count of three is
  // dropped.
  if (dirty.undeletable.empty() && dirty.unrecognised.empty()) return Clean{};
  return dirty;
}

}  // namespace

Cleanliness sweep(const std::filesystem::path& dir) {
  return sweep_with(dir, [&](const DirWalkName& name, const DirWalkUnreadable& unreadable) {
    return walk_dir(dir, name, unreadable);
  });
}

Cleanliness sweep_failing_reads_for_testing(const std::filesystem::path& dir, const std::function<bool(size_t)>& fails,
                                            int errnum) {
  // Shares sweep_with with the real sweep, so a test of failing reads exercises the same handling
  // of entries.
  return sweep_with(dir, [&](const DirWalkName& name, const DirWalkUnreadable& unreadable) {
    return walk_dir_failing_reads_for_testing(dir, fails, errnum, name, unreadable);
  });
}

}  // namespace quorvel::backup::staging
