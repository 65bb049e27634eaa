#include "backup/engine/backup_all.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "backup/byte_stream.h"
#include "backup/engine/engine_steps.h"
#include "backup/file_io.h"
#include "backup/following_verification.h"
#include "backup/format.h"
#include "backup/read_backup.h"
#include "backup/write_backup.h"
#include "clock/ulid.h"
#include "db/migrations.h"
#include "db/sqlite.h"
#include "repo/time_text.h"
#include "spaces/native_file_key.h"
#include "spaces/space_name.h"
#include "sync/boot/strip_derived.h"
#include "text/unicode.h"

namespace quorvel::backup::engine {
namespace {

constexpr int SNAPSHOT_BUSY_TIMEOUT_MS = 5000;
constexpr unsigned BACKUP_FILE_MODE = 0666;  // before the umask

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

SpaceFailure nothing(std::string message) { return {Nothing{}, std::move(message)}; }

// The connection of steps 1 to 5 and what they read.
struct OpenSpace {
  db::Connection conn;
  std::optional<std::string> name;
};

Result<OpenSpace> open_verified(const spaces::SpaceDescriptor& space) {
  const std::string& id = space.id;
  // Read-write flags, though the connection only reads: SQLite 3.40 refuses
  // VACUUM INTO on a read-only connection for the op log's generated column
  // ("table vacuum_db.oplog has 7 columns but 8 values were supplied"), and
  // query_only would refuse the copy's own writes. Without SQLITE_OPEN_CREATE
  // a missing file fails here and is never created.
  auto conn = db::Connection::open(space.path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) {
    return fail(fmt::format("空间 {} 的库打不开 {}:{}", id, io::display_text(space.path), conn.error().message));
  }
  if (int rc = sqlite3_busy_timeout(conn->raw(), SNAPSHOT_BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
    return fail(sqlite3_errmsg(conn->raw()));
  }
  auto key = spaces::native_file_key(space.path);
  if (!key.ok()) return fail(fmt::format("空间 {} 取文件身份失败:{}", id, key.error().message));
  if (key->dev != space.file_key.dev || key->ino != space.file_key.ino) {
    return fail(fmt::format("空间 {} 的库文件在这中间被换过了(物理身份对不上)——这一份不备,免得把别人的库按这个空间的身份存下来",
                            id));
  }
  // VACUUM INTO writes the snapshot under this connection's sync level: the
  // snapshot is private, swept after a crash and only read back by this
  // process, so it is never synced. The space itself is written by no
  // statement here, and this connection never checkpoints its log on close,
  // which would be an unsynced write to it. Set after the identity check,
  // since the pragma reads the file: the first read of this step's.
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (Status unsynced = conn->exec("PRAGMA synchronous = OFF"); !unsynced.ok()) {
    return fail(fmt::format("空间 {} 读 user_version 失败:{}", id, unsynced.error().message));
  }
  auto version = conn->query_int("PRAGMA user_version");
  if (!version.ok() || !version->has_value()) {
    return fail(fmt::format("空间 {} 读 user_version 失败:{}", id,
                            version.ok() ? std::string("没有值") : version.error().message));
  }
  if (**version != db::LATEST_SCHEMA_VERSION) {
    return fail(fmt::format("空间 {} 的库版本是 v{},本程序是 v{}——版本对不上的库不备", id, **version,
                            db::LATEST_SCHEMA_VERSION));
  }
  auto name = spaces::space_name(*conn);
  return OpenSpace{std::move(conn).value(), name.ok() ? *name : std::nullopt};
}

// 16 bytes from getrandom(2); there is no other source to fall back to.
Result<Salt> draw_salt() {
  Salt salt{};
  std::size_t got = 0;
  while (got < salt.size()) {
    ssize_t n = ::getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("取随机数失败(拒绝用任何替代来源):{}", io::error_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return salt;
}

// Removes what a killed batch left in the backup directory: partial files
// and probes, regular files only. They hold no plaintext, so a failure
// here changes nothing for this batch.
void remove_leftovers(const std::filesystem::path& dir) {
  (void)io::visit_dir(dir, [&](std::string_view name) {
    if (!name.starts_with(PARTIAL_PREFIX) && !name.starts_with(PROBE_PREFIX)) return;
    const std::filesystem::path path = dir / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)::unlink(path.c_str());
  });
}

struct Batch {
  const config::BackupSettings& settings;
  const std::filesystem::path& staging_dir;
  std::string_view app_version;
  const steps::Observer* after;

  void reached(steps::Step step) const {
    if (after != nullptr && *after) (*after)(step);
  }
};

// Steps 12 to 16 with the final name: the file under its partial name,
// written while the self-verification reads it behind the writer, synced,
// found good by that reading, and renamed without replacing. On failure
// the partial file is deleted (or reported as Invalid).
struct Written {
  std::filesystem::path path;
  Trailer trailer;
  Verified verified;  // what the reading behind the writer found
};

OrError<Written, SpaceFailure> write_file(const Batch& batch, const spaces::SpaceDescriptor& space,
                                          const std::optional<std::string>& name,
                                          const staging::SnapshotGuard& guard) {
  const std::filesystem::path final_path =
      batch.settings.dir / backup_file_name(space.id, std::chrono::system_clock::now(), clock::new_ulid());
  const std::filesystem::path partial = batch.settings.dir / (std::string(PARTIAL_PREFIX) + clock::new_ulid());

  io::Opened snapshot = io::open_read(guard.path());
  if (!snapshot.ok()) return nothing(fmt::format("读临时快照失败:{}", io::error_text(snapshot.errnum)));
  Fd snapshot_fd(snapshot.fd);
  auto salt = draw_salt();
  if (!salt.ok()) return nothing(salt.error().message);
  io::Opened created = io::create_exclusive(partial, BACKUP_FILE_MODE);
  if (!created.ok()) {
    if (created.errnum == EEXIST) {
      return nothing(fmt::format("这个名字已经有文件了,没有覆盖它:{}", io::display_text(partial)));
    }
    return nothing(fmt::format("建备份文件失败 {}:{}", io::display_text(partial), io::error_text(created.errnum)));
  }
  Fd backup_fd(created.fd);
  auto following = FollowingVerification::start(partial, backup_fd.fd, batch.settings.key);
  if (!following.ok()) {
    backup_fd.close();
    return discard(partial, fmt::format("自验没过:{}", following.error().display_text()));
  }
  FollowingVerification& verification = **following;

  auto write = [&]() -> Result<Written> {
    const TrailerMeta meta{space.id, name, repo::now_iso_millis(), std::string(batch.app_version),
                           db::LATEST_SCHEMA_VERSION};
    const ByteWriter to_file = fd_writer_with_writeback(backup_fd.fd);
    bool header_written = false;
    const ByteWriter observed = [&](std::span<const std::uint8_t> bytes) {
      int err = to_file(bytes);
      if (err != 0) return err;
      // Told before the reading behind may see the bytes: what a stop
      // there finds on disk, the reading has not read yet.
      if (!header_written) {
        header_written = true;
        batch.reached(steps::Step::Encrypting);
      }
      verification.progress().advance(bytes.size());
      return 0;
    };
    QV_ASSIGN(Trailer trailer, write_backup(fd_reader(snapshot_fd.fd), observed, batch.settings.key, *salt,
                                            ENGINE_CHUNK, meta));
    if (int err = io::sync_fd(backup_fd.fd); err != 0) {
      return fail(fmt::format("刷写备份文件失败:{}", io::error_text(err)));
    }
    verification.progress().finish();
    ReadResult<Verified> verified = verification.result();
    if (!verified.ok()) return fail(fmt::format("自验没过:{}", verified.error().display_text()));
    batch.reached(steps::Step::FileSynced);
    if (int err = io::rename_noreplace(partial, final_path); err != 0) {
      if (err == EEXIST) return fail(fmt::format("这个名字已经有文件了,没有覆盖它:{}", io::display_text(final_path)));
      return fail(fmt::format("给备份文件定名失败 {}:{}", io::display_text(final_path), io::error_text(err)));
    }
    return Written{final_path, std::move(trailer), std::move(verified).value()};
  };
  Result<Written> written = write();
  // A writer that failed ends the reading behind it before its file goes.
  verification.stop();
  backup_fd.close();
  if (!written.ok()) {
    if (int err = io::remove_if_present(partial); err != 0) {
      return SpaceFailure{Invalid{partial},
                          fmt::format("{};而且这个半截文件也删不掉({})", written.error().message, io::error_text(err))};
    }
    return nothing(written.error().message);
  }
  batch.reached(steps::Step::FinalNamed);
  return std::move(written).value();
}

struct Attempt {
  SpaceBackupOutcome outcome;
  std::optional<BatchFatal> fatal;
};

Attempt back_up_space(const Batch& batch, const spaces::SpaceDescriptor& space) {
  auto failed = [&](SpaceFailure failure, std::optional<BatchFatal> fatal = std::nullopt) {
    return Attempt{{space.id, std::move(failure)}, std::move(fatal)};
  };
  auto ended = [&](Ended end) { return failed(std::move(end.failure), std::move(end.fatal)); };

  auto open = open_verified(space);
  if (!open.ok()) return failed(nothing(open.error().message));

  auto armed = staging::SnapshotGuard::arm(batch.staging_dir);
  if (!armed.ok()) {
    return failed(nothing(armed.error().message), BatchFatal{BatchFatal::Kind::Staging, armed.error().message});
  }
  staging::SnapshotGuard& guard = *armed;

  const std::string& snapshot = guard.path().native();
  if (!text::is_valid_utf8(snapshot)) return ended(finish_with_cleanup(guard, nothing("暂存路径不是合法 UTF-8")));
  // Private before SQLite writes a byte: VACUUM INTO fills an empty file
  // and keeps its bits.
  if (Status created = staging::create_snapshot_file(guard.path()); !created.ok()) {
    return ended(finish_with_cleanup(guard, nothing(created.error().message)));
  }
  {
    auto vacuum = open->conn.prepare("VACUUM INTO ?1");
    Status taken = vacuum.ok() ? vacuum->bind(1, snapshot) : Status(vacuum.error());
    if (taken.ok()) taken = vacuum->run();
    if (!taken.ok()) {
      return ended(finish_with_cleanup(guard, nothing(fmt::format("取快照失败:{}", taken.error().message))));
    }
  }
  batch.reached(steps::Step::SnapshotTaken);
  if (Status hardened = staging::harden_snapshot(guard.path()); !hardened.ok()) {
    return ended(finish_with_cleanup(guard, nothing(hardened.error().message)));
  }
  if (Status stripped = sync::boot::strip_derived_from_snapshot(guard.path()); !stripped.ok()) {
    return ended(finish_with_cleanup(guard, nothing(stripped.error().message)));
  }
  batch.reached(steps::Step::Stripped);
  (void)open->conn.close();

  auto written = write_file(batch, space, open->name, guard);
  if (!written.ok()) return ended(finish_with_cleanup(guard, written.error()));
  const std::filesystem::path& path = written->path;

  if (Status cleaned = guard.cleanup(); !cleaned.ok()) {
    return failed(SpaceFailure{Unverified{path},
                               fmt::format("{}。⚠ 这个空间的备份文件已经写出来了,但**没来得及自验**:{}",
                                           cleaned.error().message, io::display_text(path))},
                  BatchFatal{BatchFatal::Kind::PlaintextUndeletable, cleaned.error().message});
  }
  io::Opened dir = io::open_dir(batch.settings.dir);
  if (!dir.ok()) return failed(discard(path, fmt::format("打开备份目录失败:{}", io::error_text(dir.errnum))));
  const int synced = io::sync_fd(dir.fd);
  ::close(dir.fd);
  if (synced != 0) return failed(discard(path, fmt::format("刷写备份目录失败:{}", io::error_text(synced))));

  // The file was verified in full while it was written; what stands at
  // its final name now must still be those bytes.
  auto confirmed = confirm_file(path, batch.settings.key, written->verified);
  if (!confirmed.ok()) return failed(discard(path, fmt::format("自验没过:{}", confirmed.error().display_text())));
  return Attempt{{space.id, MadeFile{path, written->trailer.plain_bytes, written->verified.salt}}, std::nullopt};
}

BackupBatchResult run_batch(std::span<const spaces::SpaceDescriptor> spaces, const Batch& batch) {
  BackupBatchResult result;
  if (spaces.empty()) return result;
  remove_leftovers(batch.settings.dir);
  for (const spaces::SpaceDescriptor& space : spaces) {
    Attempt attempt = back_up_space(batch, space);
    result.outcomes.push_back(std::move(attempt.outcome));
    if (attempt.fatal) {
      result.fatal = std::move(attempt.fatal);
      break;
    }
  }
  return result;
}

}  // namespace

SpaceFailure discard(const std::filesystem::path& path, const std::string& message) {
  if (int err = io::remove_if_present(path); err != 0) {
    return {Invalid{path},
            fmt::format("{};而且这个坏文件也删不掉({})——它不是一份可用的备份", message, io::error_text(err))};
  }
  return nothing(message);
}

Ended finish_with_cleanup(staging::SnapshotGuard& guard, SpaceFailure failure) {
  Status cleaned = guard.cleanup();
  if (cleaned.ok()) return {std::move(failure), std::nullopt};
  failure.message = fmt::format("{};另外:{}", failure.message, cleaned.error().message);
  return {std::move(failure), BatchFatal{BatchFatal::Kind::PlaintextUndeletable, cleaned.error().message}};
}

BackupBatchResult backup_all(std::span<const spaces::SpaceDescriptor> spaces,
                             const config::BackupSettings& settings,
                             const std::filesystem::path& staging_dir, std::string_view app_version) {
  return run_batch(spaces, Batch{settings, staging_dir, app_version, nullptr});
}

BackupBatchResult steps::backup_all(std::span<const spaces::SpaceDescriptor> spaces,
                                    const config::BackupSettings& settings,
                                    const std::filesystem::path& staging_dir, std::string_view app_version,
                                    const Observer& after) {
  return run_batch(spaces, Batch{settings, staging_dir, app_version, &after});
}

}  // namespace quorvel::backup::engine
