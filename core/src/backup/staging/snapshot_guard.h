// The owner of one plaintext copy of a space database in the staging
// directory: "<ULID>.sqlite3" with SQLite's side files. The engine takes a
// snapshot there before encrypting it; restore decrypts there before it
// checks. The guard deletes the copy: `cleanup` reports what it could not
// delete, and a guard dropped before it was done makes one more silent
// attempt. Not copyable; one guard belongs to one job.
#pragma once

#include <array>
#include <filesystem>

#include "base/result.h"

namespace quorvel::backup::staging {

// The plaintext file itself, then its "-journal", "-wal" and "-shm" files.
std::array<std::filesystem::path, 4> sidecars(const std::filesystem::path& path);

// Owner-only bits of every plaintext file.
inline constexpr unsigned SNAPSHOT_MODE = 0600;

// Sets the plaintext file's bits to 0600. Fails with
// "收紧明文快照权限失败 {path}:{error}".
Status harden_snapshot(const std::filesystem::path& path);

// Creates the empty plaintext file exclusively with the bits 0600 from the
// start, so that no other user can open it in the moment before SQLite
// writes the copy into it. Fails with "建明文快照失败 {path}:{error}".
Status create_snapshot_file(const std::filesystem::path& path);

class SnapshotGuard {
 public:
  // Creates the staging directory if needed (with missing parents), checks
  // that it is a real directory, sets it to 0700 and names a new plaintext
  // file in it, which is not created. Fails with "建备份暂存目录失败 …",
  // the real-directory text of ensure_real_dir, or "收紧备份暂存目录权限失败 …".
  static Result<SnapshotGuard> arm(const std::filesystem::path& dir);

  SnapshotGuard(SnapshotGuard&& other) noexcept;
  SnapshotGuard& operator=(SnapshotGuard&&) = delete;
  SnapshotGuard(const SnapshotGuard&) = delete;
  SnapshotGuard& operator=(const SnapshotGuard&) = delete;
  ~SnapshotGuard();

  const std::filesystem::path& path() const { return path_; }
  bool done() const { return done_; }

  // Deletes the four paths of sidecars (a missing one counts as deleted),
  // trying every one. On success the guard is done. Otherwise fails with
  // "明文临时快照删不掉({n} 处),盘上留着**明文数据库副本**:{entries}" and
  // stays not done.
  Status cleanup();

 private:
  explicit SnapshotGuard(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  bool done_ = false;
};

}  // namespace quorvel::backup::staging
