/*
 * Carries a decrypted staging database to a published space in fixed steps: open, forward,
 * precheck, clear_identity, close, publish. Each step stops at its first failure with a
 * RestoreFailure of its own kind, and the file gets its name in the data directory only in
 * publish. close() consumes the OpenLibrary and refuses unless clear_identity has recorded a
 * device id, and publishing is a method of the ClosedLibrary it returns. forward and precheck
 * leave no such mark, so running them first is up to the caller.
 */
#include "backup/restore/library.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/file_io.h"
#include "backup/staging/snapshot_guard.h"
#include "clock/clock.h"
#include "db/migrations.h"
#include "db/open.h"
#include "epoch/compact.h"
#include "spaces/staging_db.h"
#include "sync/engine/missing_blobs.h"
#include "sync/transport/common/config.h"

namespace quorvel::backup::restore::library {
namespace {

using Kind = RestoreFailure::Kind;

RestoreFailure failure(Kind kind, std::string message) { return RestoreFailure::of(kind, std::move(message)); }

}  // namespace

Outcome<OpenLibrary> OpenLibrary::open(const std::filesystem::path& path) {
  auto conn = spaces::staging::open(path);
  if (!conn) {
    return failure(Kind::Staging, fmt::format("解出来的库打不开 {}:{}", io::display_text(path), conn.error().message));
  }
  if (int rc = sqlite3_busy_timeout(conn->raw(), db::BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
    return failure(Kind::Staging, fmt::format("设 busy_timeout 失败:{}", db::error_from(conn->raw(), rc).message));
  }
  // Enforcement belongs to the connection, not the file, and SQLite ignores a change to it inside
  // a transaction, so it is set up front. Rows already in the file are not checked by it; precheck
  // does that.
  if (auto on = conn->exec("PRAGMA foreign_keys = ON"); !on) {
    return failure(Kind::Staging, fmt::format("打开外键失败:{}", on.error().message));
  }
  // The staging file is private until it is published, and swept after a
  // crash: its writes need no syncs until close() flushes the finished
  // file. Its journal stays a rollback journal, as forward() checks. The
  // checks read the whole file, through a mapping rather than one system
  // call per page.
  if (auto tuned = conn->exec("PRAGMA synchronous = OFF; PRAGMA mmap_size = 2147418112"); !tuned) {
    return failure(Kind::Staging, fmt::format("设暂存库读写方式失败:{}", tuned.error().message));
  }
  return OpenLibrary(path, std::move(conn).value());
}

Outcome<void> OpenLibrary::forward(std::int64_t trailer_version) {
  auto version = conn_.query_int("PRAGMA user_version");
  if (!version) return failure(Kind::Version, fmt::format("读 user_version 失败:{}", version.error().message));
  const std::int64_t found = version->value_or(0);
  // Compared before the migrations, while user_version is still what the backup carried. A trailer
  // of 19 over a database of 20 is refused even if both could be migrated.
  if (found != trailer_version) {
    return failure(Kind::Version,
                   fmt::format("这份备份文件自相矛盾:文件头记的库版本是 v{},库里写的是 v{} —— 文件被拼接过?不恢复",
                               trailer_version, found));
  }
  if (found > db::LATEST_SCHEMA_VERSION) {
    return failure(Kind::Version,
                   fmt::format("这份备份来自更新版本的青札(库 v{},本程序 v{})——请先把青札升级到那个版本再恢复", found,
                               db::LATEST_SCHEMA_VERSION));
  }
  if (auto migrated = db::run_migrations(conn_, db::ALL_MIGRATIONS); !migrated) {
    return failure(Kind::Version, fmt::format("把这份备份从 v{} 前滚到 v{} 失败:{}", found,
                                              db::LATEST_SCHEMA_VERSION, migrated.error().message));
  }
  auto mode = conn_.query_text("PRAGMA journal_mode");
  if (!mode) return failure(Kind::Version, fmt::format("读 journal_mode 失败:{}", mode.error().message));
  const std::string journal = mode->value_or("");
  if (journal != "delete") {
    return failure(Kind::Version, fmt::format("恢复暂存库 journal_mode={}(必须 delete,连接契约被破坏)", journal));
  }
  return {};
}

Outcome<void> OpenLibrary::precheck() {
  auto integrity = conn_.prepare("PRAGMA integrity_check");
  if (!integrity) return failure(Kind::Integrity, fmt::format("integrity_check 跑不起来:{}", integrity.error().message));
  std::vector<std::string> lines;
  for (;;) {
    auto row = integrity->step();
    if (!row) return failure(Kind::Integrity, fmt::format("integrity_check 跑不起来:{}", row.error().message));
    if (!*row) break;
    lines.push_back(integrity->column_text(0));
  }
  // A sound database yields exactly one row, "ok"; otherwise the rows describe the problems. No
  // rows at all is refused as well, and front() is reached only when there is one line.
  if (lines.size() != 1 || lines.front() != "ok") {
    return failure(Kind::Integrity, fmt::format("这份备份解出来的库自身完整性检查没过(integrity_check:{}),不恢复",
                                                fmt::join(lines, "; ")));
  }
  // integrity_check does not look at foreign keys, hence a second pass. Here the sense is
  // reversed: no rows is the good result.
  auto foreign = conn_.prepare("PRAGMA foreign_key_check");
  if (!foreign) {
    return failure(Kind::Integrity, fmt::format("foreign_key_check 跑不起来:{}", foreign.error().message));
  }
  std::size_t violations = 0;
  for (;;) {
    auto row = foreign->step();
    if (!row) return failure(Kind::Integrity, fmt::format("foreign_key_check 读不出来:{}", row.error().message));
    if (!*row) break;
    ++violations;
  }
  if (violations != 0) {
    return failure(Kind::Integrity, fmt::format("这份备份解出来的库有 {} 条外键违例,不恢复", violations));
  }
  auto pending = sync::engine::pending_blob_count(conn_);
  if (!pending) return failure(Kind::Integrity, fmt::format("查图片完整性失败:{}", pending.error().message));
  if (*pending > 0) {
    return failure(Kind::Integrity,
                   fmt::format("这份备份取的时候还有 {} 张图没下载完字节,恢复它会永久丢掉这些图,所以不恢复。"
                               "出路只有一条:趁另一台还持有这些图,先让它同步完再重新备份",
                               *pending));
  }
  return {};
}

Outcome<void> OpenLibrary::clear_identity() {
  // The sync settings go first, because compact_inner is expected to find the database
  // unconfigured; the check on its report holds it to that.
  if (auto cleared = sync::transport::clear_config(conn_); !cleared) {
    return failure(Kind::Identity, fmt::format("清除备份里的同步身份失败:{}", cleared.error().message));
  }
  // A space from before sync (below v19) has no device id, which the
  // compaction needs to replace; loading the clock gives it one, as every
  // opening of a space does.
  if (auto clock = clock::Clock::load(conn_); !clock) {
    return failure(Kind::Identity, fmt::format("重建这份库的本机身份失败:{}", clock.error().message));
  }
  auto report = epoch::compact_inner(conn_);
  if (!report) return failure(Kind::Identity, fmt::format("重建这份库的本机身份失败:{}", report.error().message));
  if (report->kind != epoch::CompactKind::Unconfigured) {
    return failure(Kind::Identity,
                   fmt::format("身份清场后压实仍分型为 {}(必是 bug),不恢复", epoch::kind_name(report->kind)));
  }
  // Set only after every step above succeeded; close() takes its presence as proof.
  device_id_ = report->device_id;
  return {};
}

Outcome<ClosedLibrary> OpenLibrary::close(const Trailer& trailer) && {
  if (!device_id_) return failure(Kind::Closing, "身份清场没跑过就来关库(必是 bug)");
  if (auto closed = conn_.close(); !closed) {
    return failure(Kind::Closing, fmt::format("关恢复暂存库失败:{}", closed.error().message));
  }
  const auto paths = staging::sidecars(path_);
  for (std::size_t i = 1; i < paths.size(); ++i) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link under a sidecar's name counts as a
    // leftover too.
    if (std::filesystem::symlink_status(paths[i], ec).type() != std::filesystem::file_type::not_found && !ec) {
      return failure(Kind::Closing, fmt::format("恢复暂存库关闭后仍有 {} 残留(DELETE journal 契约被破坏),不落位",
                                                io::display_text(paths[i])));
    }
  }
  io::Opened opened = io::open_read(path_);
  if (!opened.ok()) return failure(Kind::Closing, fmt::format("刷盘前打开失败:{}", io::error_text(opened.errnum)));
  // With synchronous off, SQLite has not forced its writes to disk, so the finished file is
  // flushed here through a new descriptor. That descriptor is closed before the result is judged,
  // so neither way out leaks it.
  const int synced = io::sync_fd(opened.fd);
  ::close(opened.fd);
  if (synced != 0) return failure(Kind::Closing, fmt::format("刷盘失败:{}", io::error_text(synced)));
  return ClosedLibrary(path_, trailer, *device_id_);
}

Outcome<Published> ClosedLibrary::publish(const std::filesystem::path& data_dir,
                                          const std::function<void()>& after_link) const {
  if (!path_.has_filename()) return failure(Kind::Publishing, "恢复暂存库没有文件名(必是 bug)");
  const std::string stem = path_.stem().native();
  const std::string name = path_.filename().native();
  // The stem is handed back in Published, so it must be a name that display_text leaves unchanged.
  // For "abc.db" the stem is "abc" and the target is data_dir / "abc.db".
  if (stem.empty() || io::display_text(path_.stem()) != stem) {
    return failure(Kind::Publishing, "恢复暂存库文件名不合法(必是 bug)");
  }
  const std::filesystem::path target = data_dir / name;
  // A hard link fails with EEXIST where a rename would replace the file, so the test and the
  // creation are one step. Both names must be on the same filesystem.
  if (int linked = io::hard_link(path_, target); linked != 0) {
    if (linked == EEXIST) {
      return failure(Kind::Publishing, fmt::format("{} 已经有文件了,没有覆盖它", io::display_text(target)));
    }
    return failure(Kind::Publishing,
                   fmt::format("恢复出来的库落位失败 {}:{}", io::display_text(target), io::error_text(linked)));
  }
  // Without this flush a power cut right after "restored" could lose the
  // new name, and with it the space.
  if (int synced = io::sync_path(data_dir); synced != 0) {
    (void)io::remove_if_present(target);
    // Taking the new name back leaves the file under its staging name, so a later try does not
    // meet its own link as EEXIST.
    return failure(Kind::Publishing, fmt::format("恢复出来的库落位后刷盘失败 {}:{}", io::display_text(data_dir),
                                                 io::error_text(synced)));
  }
  // Runs once the new name is flushed and before the staging name is removed. Calling an empty
  // std::function would throw, hence the test.
  if (after_link) after_link();
  // Failures of these two leave the staging name, which the guard reports.
  (void)io::remove_if_present(path_);
  (void)io::sync_path(path_.parent_path());
  return Published{stem, target};
}

}  // namespace quorvel::backup::restore::library
