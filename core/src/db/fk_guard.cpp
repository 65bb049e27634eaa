#include "db/fk_guard.h"

#include <fmt/format.h>

#include "db/migration_runner.h"
#include "db/runner_errors.h"

namespace quorvel::db {

namespace {

const char* foreign_keys_pragma(bool on) {
  return on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF";
}

}  // namespace

FkGuard::~FkGuard() {
  if (!armed()) return;
  // Best effort only: this path already carries another outcome (or an
  // exception), and the pragma is a no-op inside a transaction.
  if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
  (void)conn->exec(foreign_keys_pragma(*restore));
  restore.reset();
}

Status finish_fk_guard(FkGuard& guard) {
  Connection& conn = *guard.conn;
  const bool target = *guard.restore;
  guard.restore.reset();

  const bool left_open = conn.in_transaction();
  if (left_open) (void)conn.exec("ROLLBACK");

  QV_TRY(conn.exec(foreign_keys_pragma(target)));
  QV_ASSIGN(bool now_on, foreign_keys_on(conn));
  if (now_on != target) {
    return misuse_error(
        fmt::format("迁移收尾:SQLite 拒绝把 foreign_keys 归位成 {}", target ? "true" : "false"));
  }
  if (left_open) return misuse_error("迁移收尾:归位外键时事务仍悬挂(已强制回滚并归位)");
  return {};
}

}  // namespace quorvel::db
