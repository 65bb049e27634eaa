#include "db/migration_runner.h"

#include <fmt/format.h>

#include <string>

#include "db/fk_guard.h"
#include "db/runner_errors.h"

namespace quorvel::db {

Error newer_schema_error(int64_t file_version) {
  return misuse_error(fmt::format("库版本 v{} 比本程序(v{})新——请安装新版青札,不支持降级打开",
                                  file_version, LATEST_SCHEMA_VERSION));
}

Status run_migrations(Connection& conn, int64_t target) {
  return run_migrations_from(conn, MIGRATIONS, target);
}

Result<int64_t> read_user_version(Connection& conn) {
  QV_ASSIGN(auto version, conn.query_int("PRAGMA user_version"));
  return version.value_or(0);
}

Result<bool> foreign_keys_on(Connection& conn) {
  // A build without foreign-key support answers with no row: that is "off".
  QV_ASSIGN(auto setting, conn.query_int("PRAGMA foreign_keys"));
  return setting.value_or(0) != 0;
}

namespace {

// Versions in the runner's messages are written with four digits (0029).
std::string padded(int64_t version) { return fmt::format("{:04}", version); }

Status write_user_version(Connection& conn, int64_t version) {
  return conn.exec(fmt::format("PRAGMA user_version = {}", version));
}

// While a runner-owned body runs, everything that would let the body take
// the transaction or the version away from the runner is denied: BEGIN,
// COMMIT and ROLLBACK, ATTACH and DETACH, savepoints, and any PRAGMA named
// user_version (read or write). BEGIN ... END around a trigger body is not
// transaction control and never reaches the authorizer as such.
int deny_transaction_control(void*, int action, const char* first, const char*, const char*,
                             const char*) {
  switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_SAVEPOINT:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return first != nullptr && sqlite3_stricmp(first, "user_version") == 0 ? SQLITE_DENY
                                                                             : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Installs the migration authorizer for its own lifetime only.
struct ScopedMigrationAuthorizer {
  explicit ScopedMigrationAuthorizer(Connection& connection) : conn(connection) {
    sqlite3_set_authorizer(conn.raw(), deny_transaction_control, nullptr);
  }
  ~ScopedMigrationAuthorizer() { sqlite3_set_authorizer(conn.raw(), nullptr, nullptr); }
  ScopedMigrationAuthorizer(const ScopedMigrationAuthorizer&) = delete;
  ScopedMigrationAuthorizer& operator=(const ScopedMigrationAuthorizer&) = delete;

  Connection& conn;
};

void rollback_ignoring_failure(Connection& conn) { (void)conn.exec("ROLLBACK"); }

// The table named in the first row of PRAGMA foreign_key_check, if any.
Result<std::optional<std::string>> first_foreign_key_violation(Connection& conn) {
  return conn.query_text("PRAGMA foreign_key_check");
}

// First runner form: the text carries its own BEGIN/COMMIT (or none) and its
// own foreign-key pragmas; the version is written afterwards on its own.
Status apply_self_owned(Connection& conn, const Migration& migration) {
  if (migration.foreign_keys == ForeignKeys::DisabledDuringBody) {
    return misuse_error(fmt::format(
        "迁移 {} 声明了 {},但 v{} 以前的老路径不消费外键声明位(事务在 SQL 文件自己手里)——"
        "这条声明只会被静默忽略",
        padded(migration.version), debug_name(migration.foreign_keys), FIRST_RUNNER_OWNED_VERSION));
  }
  QV_ASSIGN(bool foreign_keys_before, foreign_keys_on(conn));
  Status body = conn.exec(migration.sql);
  if (!body.ok()) {
    // A failed text can leave its own transaction open, half applied, and
    // its foreign-key pragma off. Left alone, the caller's next COMMIT would
    // persist half a migration; so roll it back and restore the setting.
    if (conn.in_transaction()) rollback_ignoring_failure(conn);
    (void)conn.exec(foreign_keys_before ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    return body;
  }
  return write_user_version(conn, migration.version);
}

// Second runner form: foreign-key preparation, the runner-owned transaction,
// and for DisabledDuringBody the restoration of the setting.
Status apply_runner_owned(Connection& conn, const Migration& migration) {
  const std::string version = padded(migration.version);
  FkGuard guard(conn);
  if (migration.foreign_keys == ForeignKeys::Enforced) {
    QV_ASSIGN(bool on, foreign_keys_on(conn));
    if (!on) {
      return misuse_error(fmt::format(
          "迁移 {} 声明 Enforced,但这条连接上 foreign_keys 是关的——调用方必须先开外键再跑迁移",
          version));
    }
  } else {
    if (conn.in_transaction()) {
      return misuse_error(fmt::format(
          "迁移 {} 声明 DisabledDuringBody,但进来时连接已在事务中——事务内 PRAGMA foreign_keys "
          "是静默 no-op,拒绝在这种状态下开跑",
          version));
    }
    QV_ASSIGN(bool saved, foreign_keys_on(conn));
    // Armed before the setting changes, so that every early return below
    // puts it back through the guard's destructor.
    guard.restore = saved;
    QV_TRY(conn.exec("PRAGMA foreign_keys = OFF"));
    QV_ASSIGN(bool still_on, foreign_keys_on(conn));
    if (still_on) {
      return misuse_error(fmt::format("迁移 {}:SQLite 拒绝关闭 foreign_keys", version));
    }
  }

  Status result = apply_runner_owned_txn(conn, migration);
  if (!guard.armed()) return result;

  Status restored = finish_fk_guard(guard);
  if (restored.ok()) return result;
  std::string also_failed =
      result.ok() ? std::string() : fmt::format(";该迁移本身也失败了:{}", result.error().message);
  return misuse_error(
      fmt::format("迁移 {} 之后外键归位失败:{}{}", version, restored.error().message, also_failed));
}

}  // namespace

Status apply_runner_owned_txn(Connection& conn, const Migration& migration) {
  QV_TRY(conn.exec("BEGIN IMMEDIATE"));

  Status body;
  {
    ScopedMigrationAuthorizer authorizer(conn);
    body = conn.exec(migration.sql);
  }
  if (!body.ok()) {
    rollback_ignoring_failure(conn);
    return body;
  }

  auto violation = first_foreign_key_violation(conn);
  if (!violation.ok()) {
    rollback_ignoring_failure(conn);
    return violation.error();
  }
  if (violation->has_value()) {
    rollback_ignoring_failure(conn);
    return misuse_error(
        fmt::format("迁移 {} 留下外键违例(表 {}),已回滚", padded(migration.version), **violation));
  }

  Status version = write_user_version(conn, migration.version);
  if (!version.ok()) {
    rollback_ignoring_failure(conn);
    return version;
  }

  Status commit = conn.exec("COMMIT");
  if (!commit.ok() && conn.in_transaction()) rollback_ignoring_failure(conn);
  return commit;
}

Status run_migrations_from(Connection& conn, std::span<const Migration> list, int64_t target) {
  // The start version alone decides which entries run; it is not re-read.
  QV_ASSIGN(int64_t start, read_user_version(conn));
  if (start > LATEST_SCHEMA_VERSION) return newer_schema_error(start);

  for (const Migration& migration : list) {
    if (migration.version <= start || migration.version > target) continue;
    if (migration.version < FIRST_RUNNER_OWNED_VERSION) {
      QV_TRY(apply_self_owned(conn, migration));
    } else {
      QV_TRY(apply_runner_owned(conn, migration));
    }
  }
  return {};
}

}  // namespace quorvel::db
