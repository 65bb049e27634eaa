/*
 * Names a plaintext copy in a private directory and deletes it with its side files.
 * SnapshotGuard::arm prepares the directory and chooses the name, and the guard's holder creates
 * the file at that path. The cleanup method and the destructor go through the same list from
 * sidecars, and done_ decides whether the destructor still has work.
 */
#include "backup/staging/snapshot_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/file_io.h"
#include "backup/staging/sweep.h"
#include "clock/ulid.h"
#include "spaces/space_files.h"

namespace quorvel::backup::staging {

std::array<std::filesystem::path, 4> sidecars(const std::filesystem::path& path) {
  const std::string base = path.native();
  // The suffix goes after the whole name, as SQLite does it: "x.sqlite3" gives "x.sqlite3-wal".
  return {path, base + std::string(spaces::JOURNAL_SUFFIX), base + std::string(spaces::WAL_SUFFIX),
          base + std::string(spaces::SHM_SUFFIX)};
}

Status harden_snapshot(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), SNAPSHOT_MODE) != 0) {
    return fail(fmt::format("收紧明文快照权限失败 {}:{}", io::display_text(path), io::error_text(errno)));
  }
  return {};
}

Status create_snapshot_file(const std::filesystem::path& path) {
  io::Opened opened = io::create_exclusive(path, SNAPSHOT_MODE);
  if (!opened.ok()) {
    return fail(fmt::format("建明文快照失败 {}:{}", io::display_text(path), io::error_text(opened.errnum)));
  }
  ::close(opened.fd);
  return {};
}

Result<SnapshotGuard> SnapshotGuard::arm(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return fail(fmt::format("建备份暂存目录失败 {}:{}", io::display_text(dir), error.message()));
  }
  // Must come before the chmod, which follows symbolic links and would change the bits of a link's
  // target.
  QV_TRY(ensure_real_dir(dir));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("收紧备份暂存目录权限失败 {}:{}", io::display_text(dir), io::error_text(errno)));
  }
  return SnapshotGuard(dir / (clock::new_ulid() + ".sqlite3"));
}

SnapshotGuard::SnapshotGuard(SnapshotGuard&& other) noexcept
    : path_(std::move(other.path_)), done_(other.done_) {
  // The moved-from guard owns nothing any more.
  other.done_ = true;
}

SnapshotGuard::~SnapshotGuard() {
  if (done_) return;
  for (const std::filesystem::path& file : sidecars(path_)) (void)io::remove_if_present(file);
}

Status SnapshotGuard::cleanup() {
  std::vector<std::string> left;
  for (const std::filesystem::path& file : sidecars(path_)) {
    // A failure is collected and the loop goes on, so one stubborn file does not keep the others
    // on disk.
    if (int err = io::remove_if_present(file); err != 0) {
      left.push_back(fmt::format("{} —— {}", io::display_text(file), io::error_text(err)));
    }
  }
  if (left.empty()) {
    // Set only when nothing is left; otherwise the destructor tries again.
    done_ = true;
    return {};
  }
  return fail(fmt::format("明文临时快照删不掉({} 处),盘上留着**明文数据库副本**:{}", left.size(),
                          fmt::join(left, ";")));
}

}  // namespace quorvel::backup::staging
