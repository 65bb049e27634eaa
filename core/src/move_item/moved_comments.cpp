#include <fmt/format.h>

#include "move_item/import.h"

namespace quorvel::move_item {
namespace {

// The rows in order; the first failure stops.
Status insert_rows(db::Connection& conn, std::span<const MovedComment> comments) {
  for (const MovedComment& comment : comments) {
    Result<int64_t> inserted = conn.execute(
        "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
        "VALUES (?1, ?2, ?3, ?4, NULL)",
        comment.id, comment.item_id, comment.content, comment.created_at);
    if (!inserted) {
      return Error{fmt::format("目标空间留言落行失败:{}", inserted.error().message),
                   inserted.error().sqlite_code};
    }
  }
  return {};
}

}  // namespace

Result<db::Transaction> insert_moved_comment_rows(db::Connection& conn, db::Transaction transaction,
                                                  std::span<const MovedComment> comments) {
  Status status;
  Result<int64_t> entered = conn.execute("INSERT INTO sync_replay_active (flag) VALUES (1)");
  if (!entered) {
    status = Error{fmt::format("进入可信写入语境失败:{}", entered.error().message),
                   entered.error().sqlite_code};
  } else {
    status = insert_rows(conn, comments);
    // The flag is cleared whatever happened, so that no later write of this
    // transaction passes the guards it relaxes.
    Result<int64_t> left = conn.execute("DELETE FROM sync_replay_active");
    if (!left) {
      status = Error{fmt::format("退出可信写入语境失败:{}", left.error().message),
                     left.error().sqlite_code};
    }
  }
  if (!status) {
    transaction.rollback();
    return status.error();
  }
  return transaction;
}

}  // namespace quorvel::move_item
