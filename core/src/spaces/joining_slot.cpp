/*
 * Creates a private database file, remembers its identity, migrates and checks it, then carries it
 * through close to a hard link under its final name. One flag decides whether the destructor
 * deletes the files: it starts false, and moving from the slot, closing it or aborting it sets it.
 * The remembered identity is compared again before the file is linked or deleted through the slot.
 * Failures of close and publish move the slot into the returned value, so the caller can retry or
 * abort.
 */
#include "spaces/joining_slot.h"

#include <fmt/format.h>

#include "base/bug.h"
#include "clock/ulid.h"
#include "db/migrations.h"
#include "spaces/file_ops.h"
#include "spaces/joining_files.h"
#include "spaces/space_files.h"
#include "spaces/staging_db.h"
#include "sync/transport/common/config.h"

namespace quorvel::spaces {
namespace {

// Deletes the slot's files, but only while the staging name still reaches
// the file the slot created: a name that now reaches another file is not
// the slot's to delete.
Status remove_slot_files(const std::filesystem::path& path, const NativeFileKey& created) {
  // An absent database skips the identity check, yet its companions are still removed below. When
  // absence isn't certain, a key that can't be read counts as a failure and nothing is deleted.
  if (!files::certainly_absent(path)) {
    auto now = native_file_key(path);
    std::string problem;
    if (!now) {
      problem = now.error().message;
    } else if (*now != created) {
      problem = fmt::format("{}:文件已被替换(不是本槽建的库),未删除", path.string());
    }
    if (!problem.empty()) {
      return fail(fmt::format("加入空间的暂存库删除失败(含账户密钥材料,不可残留):{}", problem));
    }
  }
  return remove_joining_files(path);
}

// A new slot must be in rollback-journal mode and carry no name and no
// account: its name and its configuration come from the joined account.
Status check_born_empty(db::Connection& conn) {
  QV_ASSIGN(std::optional<std::string> mode, conn.query_text("PRAGMA journal_mode"));
  // A query that gives no value is refused too, since an empty optional differs from "delete".
  if (mode != "delete") {
    return fail(fmt::format("加入暂存库 journal_mode={}(必须 delete,槽不变量被破坏)",
                            mode.value_or("")));
  }
  QV_ASSIGN(std::optional<int64_t> profiles, conn.query_int("SELECT COUNT(*) FROM space_profile"));
  // Ops are counted apart from the profile row, because a name op alone would already compete with
  // the account's name.
  QV_ASSIGN(std::optional<int64_t> space_ops,
            conn.query_int("SELECT COUNT(*) FROM oplog WHERE entity = 'space'"));
  if (profiles.value_or(0) != 0 || space_ops.value_or(0) != 0) {
    return fail(fmt::format(
        "加入暂存库带出生名字(profile {} 行 / space op {} 条)——占位名会压过账户名,槽必须零名字",
        profiles.value_or(0), space_ops.value_or(0)));
  }
  QV_ASSIGN(auto config, sync::transport::load_config(conn));
  if (config) return fail("加入暂存库天生带同步配置(必是 bug)");
  return {};
}

}  // namespace

Result<JoiningSlot> JoiningSlot::create(const std::filesystem::path& data_dir) {
  std::string id = clock::new_ulid();
  std::filesystem::path path = data_dir / joining_file(id);

  // The file is made before SQLite opens it, so it has the private mode from the start; SQLite
  // treats the empty file as a new database.
  if (auto error = files::create_exclusive(path, files::PRIVATE_FILE_MODE)) {
    return fail(fmt::format("创建加入暂存库失败 {}:{}", path.string(), *error));
  }
  auto created_key = native_file_key(path);
  // No slot object exists yet, so no destructor would delete the file; it is removed by hand.
  if (!created_key) {
    (void)remove_joining_files(path);
    return created_key.error();
  }
  // From here on the slot owns the files: returning without it deletes them.
  JoiningSlot slot(id, path, *created_key);

  auto opened = staging::open(path);
  if (!opened) return fail(fmt::format("建加入暂存库失败:{}", opened.error().message));
  // Declared after the slot and therefore destroyed before it: on an early return below, the
  // connection goes first and the slot's destructor then deletes the files.
  db::Connection conn = std::move(opened).value();
  QV_TRY(staging::configure(conn));
  if (Status migrated = db::run_migrations(conn, db::ALL_MIGRATIONS); !migrated) {
    return fail(fmt::format("加入暂存库迁移失败:{}", migrated.error().message));
  }
  QV_ASSIGN(clock::Clock clock, clock::Clock::load(conn));
  QV_TRY(check_born_empty(conn));

  // The handles are filled only after all checks have passed; until then db() and clock() would
  // raise a bug.
  slot.db_handle_ = std::make_shared<Locked<db::Connection>>(std::move(conn));
  slot.clock_handle_ = std::make_shared<Locked<clock::Clock>>(std::move(clock));
  return slot;
}

// Moving disarms the source, so exactly one of the two objects can still delete the files. Without
// that, destroying the moved-from slot could remove a database that the new one is using.
JoiningSlot::JoiningSlot(JoiningSlot&& other) noexcept
    : id_(std::move(other.id_)),
      path_(std::move(other.path_)),
      db_handle_(std::move(other.db_handle_)),
      clock_handle_(std::move(other.clock_handle_)),
      disarmed_(std::exchange(other.disarmed_, true)),
      file_key_(other.file_key_) {}

JoiningSlot::~JoiningSlot() {
  if (disarmed_) return;
  // Let go of the connection first, so that it is closed (when this was the
  // last reference) before its files go.
  db_handle_.reset();
  clock_handle_.reset();
  (void)remove_slot_files(path_, file_key_);
}

SharedConnection JoiningSlot::db() const {
  if (!db_handle_) raise_bug("活槽恒持连接");
  return db_handle_;
}

SharedClock JoiningSlot::clock() const {
  if (!clock_handle_) raise_bug("活槽恒持时钟");
  return clock_handle_;
}

// Each refusal moves the slot into the result, which disarms this object and leaves the returned
// slot responsible for the files.
std::variant<ClosedJoiningSlot, CloseFailure> JoiningSlot::close() && {
  auto refuse = [this](std::string refusal) {
    return CloseFailure{std::move(*this), std::move(refusal)};
  };
  // The handles are empty when an earlier close shut the connection but then found a leftover
  // file. A second call on the returned slot skips to the file check.
  if (db_handle_) {
    // A count of 1 is the slot's own reference; one copy still held from db() makes it 2. Both
    // counts are checked before anything is closed, so these refusals return a slot with its
    // connection open.
    if (db_handle_.use_count() > 1) {
      return refuse("槽库连接仍被引用(transport 未收干净),拒绝关闭");
    }
    if (!clock_handle_) raise_bug("连接在则时钟在");
    if (clock_handle_.use_count() > 1) {
      return refuse("槽时钟仍被引用(写编排未收干净),拒绝关闭");
    }
    Status closed;
    {
      // The inner block releases the lock before reset() below destroys the mutex together with
      // the last reference.
      std::lock_guard<std::mutex> lock(db_handle_->mutex);
      closed = db_handle_->value.close();
    }
    if (!closed) return refuse(fmt::format("关闭槽库连接失败:{}", closed.error().message));
    db_handle_.reset();
    clock_handle_.reset();
  }
  // Publishing links only the main file, so content still sitting in a "-wal" file would be left
  // out of the published space.
  for (std::string_view suffix : {WAL_SUFFIX, SHM_SUFFIX}) {
    std::filesystem::path leftover = with_suffix(path_, suffix);
    if (files::exists(leftover)) {
      return refuse(fmt::format("槽库关闭后仍有 {} 残留(DELETE journal 合同被破坏)", leftover.string()));
    }
  }
  // From here no destructor deletes the files; the returned value has to be published or aborted.
  disarmed_ = true;
  return ClosedJoiningSlot{id_, path_, file_key_};
}

Status JoiningSlot::abort() && {
  // Disarmed before anything can fail, so that a return which leaves the files in place is not
  // undone by the destructor.
  disarmed_ = true;
  clock_handle_.reset();
  // No connection means an earlier close already shut it, so the files can go at once.
  if (!db_handle_) return remove_slot_files(path_, file_key_);
  SharedConnection handle = std::move(db_handle_);
  // Moving the handle leaves the count unchanged, so 1 still means the last reference. Only the
  // connection is counted: a clock still lent out does not stop the abort.
  if (handle.use_count() > 1) return fail("放弃槽时连接仍被引用(文件未删,启动清扫兜底)");
  Status closed;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    closed = handle->value.close();
  }
  if (!closed) {
    return fail(fmt::format("放弃槽时关连接失败(文件未删,启动清扫兜底):{}", closed.error().message));
  }
  return remove_slot_files(path_, file_key_);
}

std::variant<PublishedSpace, PublishFailure> ClosedJoiningSlot::publish() && {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) raise_bug("槽必有父目录");
  std::filesystem::path final_path = dir / space_db_file(id);

  // The link would publish whatever file the staging name reaches now, so its identity is checked
  // first.
  auto now = native_file_key(path);
  if (!now) return PublishFailure{std::move(*this), fmt::format("空间库发布失败:{}", now.error().message)};
  if (*now != file_key) {
    return PublishFailure{std::move(*this),
                          fmt::format("空间库发布失败:{} 已被替换(不是本槽建的库)", path.string())};
  }
  // A hard link fails when the final name exists, where a rename would replace that file. Until
  // the staging name is removed, both names reach the same file.
  if (auto error = files::hard_link(path, final_path)) {
    return PublishFailure{std::move(*this), fmt::format("空间库发布失败:{}", *error)};
  }
  // The directory is synced while both names exist, before the staging name goes. A failed sync
  // does not stop the publication.
  files::sync_dir_best_effort(dir);

  std::optional<std::string> warning;
  // The space is already published, so a failure from here on is only a warning and the slot is
  // not given back.
  if (auto error = files::remove_if_present(path)) {
    warning = fmt::format("空间已发布,但暂存名清理失败(重启后自动清理):{}", *error);
  }
  return PublishedSpace{std::move(id), std::move(final_path), std::move(warning)};
}

Status ClosedJoiningSlot::abort() && { return remove_slot_files(path, file_key); }

}  // namespace quorvel::spaces
