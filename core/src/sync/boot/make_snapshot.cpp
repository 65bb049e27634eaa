#include "sync/boot/make_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "clock/ulid.h"
#include "sync/boot/os_text.h"
#include "db/open.h"
#include "db/sqlite.h"
#include "sync/boot/battery.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/strip_derived.h"
#include "text/unicode.h"

namespace quorvel::sync::boot {

namespace {

namespace fs = std::filesystem;

// Deletes the snapshot file on every failure path.
struct FileGuard {
  fs::path path;
  bool keep = false;
  ~FileGuard() {
    if (keep) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// An empty private file for VACUUM INTO to fill: SQLite keeps the bits of
// an existing empty target instead of the umask's.
Status create_private_empty(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  S_IRUSR | S_IWUSR);
  if (fd < 0) return fail(fmt::format("VACUUM INTO 快照失败:{}", os_text(errno)));
  int chmod_rc = ::fchmod(fd, S_IRUSR | S_IWUSR);
  int chmod_err = errno;
  ::close(fd);
  if (chmod_rc != 0) return fail(fmt::format("VACUUM INTO 快照失败:{}", os_text(chmod_err)));
  return {};
}

Status copy_space(const fs::path& space_db, const fs::path& path) {
  // A reader of its own: in WAL mode it never blocks the space's writer.
  // Opened read-write, though it only reads: SQLite 3.40 refuses VACUUM
  // INTO on a read-only connection for the op log's generated column
  // ("table vacuum_db.oplog has 7 columns but 8 values were supplied").
  auto source = db::Connection::open(space_db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!source.ok()) return fail(fmt::format("VACUUM INTO 快照失败:{}", source.error().message));
  sqlite3_busy_timeout(source->raw(), db::BUSY_TIMEOUT_MS);
  // VACUUM INTO writes the copy under this connection's sync level: the
  // copy is deleted on any failure and after a crash, so it is never
  // synced. The space itself is written by no statement here, and this
  // connection never checkpoints its log on close, which would be an
  // unsynced write to it.
  sqlite3_db_config(source->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  QV_TRY(source->exec("PRAGMA synchronous = OFF"));
  run_step_hook_for_tests("snapshot copying", source->raw());
  auto copy = [&]() -> Status {
    QV_ASSIGN(db::Statement stmt, source->prepare("VACUUM INTO ?1"));
    QV_TRY(stmt.bind(1, path.string()));
    return stmt.run();
  }();
  if (!copy.ok()) return fail(fmt::format("VACUUM INTO 快照失败:{}", copy.error().message));
  return {};
}

// The battery on the copy first, before anything else touches it; then the
// serving device's keys leave the copy.
Status certify_and_remove_keys(const fs::path& path) {
  QV_ASSIGN(db::Connection copy,
            db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  if (Status certified = strict_battery(copy); !certified.ok()) {
    return fail(fmt::format(
        "本空间尚未通过纪元认证,不能作为引导源(严格审计:{})——先在锚点执行压实/认证",
        certified.error().message));
  }
  // Overwritten with zeros where they lay: the strip no longer rebuilds
  // the file, so no free page may keep a key.
  QV_TRY(copy.exec(
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA secure_delete = ON; "
      "DELETE FROM sync_meta WHERE key IN ('k_acc', 'device_key', 'pending_device_key')"));
  return copy.close();
}

struct Measured {
  int64_t bytes = 0;
  std::array<uint8_t, 32> sha256{};
};

Result<Measured> measure(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("打开快照失败:{}", os_text(errno)));
  Sha256Stream digest;
  std::vector<uint8_t> buffer(static_cast<size_t>(kChunkBytes));
  Measured out;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("读快照失败:{}", os_text(err)));
    }
    if (n == 0) break;
    digest.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    out.bytes += n;
  }
  ::close(fd);
  if (out.bytes == 0) return fail("快照文件为空(SQLite 库至少一页,必是环境故障)");
  out.sha256 = digest.finish();
  return out;
}

}  // namespace

Result<SnapshotFile> make_snapshot(const fs::path& space_db, const fs::path& snapshot_dir) {
  const fs::path path = snapshot_dir / fmt::format("{}{}{}", kSnapshotPrefix, clock::new_ulid(),
                                                   kSnapshotSuffix);
  if (!text::is_valid_utf8(path.native())) return fail("快照目录路径不是合法 UTF-8");
  QV_TRY(create_private_empty(path));
  FileGuard guard{path};
  QV_TRY(copy_space(space_db, path));
  QV_TRY(certify_and_remove_keys(path));
  QV_TRY(strip_derived_from_snapshot(path));
  QV_ASSIGN(Measured measured, measure(path));
  guard.keep = true;
  return SnapshotFile{path, measured.bytes, measured.sha256};
}

}  // namespace quorvel::sync::boot
