#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {

OpResult<Outcome> apply_comment_create(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(std::string item_id, str_field(op.payload, "item_id"));

  // The op itself is logged already, so exactly one create is expected. A
  // second create op is refused even when the first one's row is gone, so
  // a comment's text can never be replaced by a later create.
  OP_ASSIGN(std::optional<int64_t> creates,
            as_local(conn.query_int_cached("SELECT COUNT(*) FROM oplog WHERE entity = 'comment' "
                                           "AND entity_id = ?1 AND kind = 'create'",
                                           id)));
  if (creates.value_or(0) != 1) {
    return rejected(fmt::format("回放异常:comment {} 已有 create,重复的 create 拒收", id));
  }

  OP_ASSIGN(bool tombstoned, as_local(has_tombstone(conn, "comment", id)));
  if (tombstoned) return outcome(OutcomeKind::TargetTombstoned);
  OP_ASSIGN(bool item_tombstoned, as_local(has_tombstone(conn, "item", item_id)));
  if (item_tombstoned) return outcome(OutcomeKind::ParentTombstoned);
  OP_ASSIGN(bool item_exists, as_local(row_exists(conn, "items", item_id)));
  if (!item_exists) {
    return missing_dependency(fmt::format(
        "回放依赖未到:comment {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)", id,
        item_id));
  }
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "item_comment", id)));
  if (exists) return rejected(fmt::format("回放异常:comment {} 的 create 撞上已存在的行", id));

  OP_ASSIGN(std::string content, str_field(op.payload, "content"));
  OP_ASSIGN(std::string created_at, str_field(op.payload, "created_at"));
  OP_ASSIGN(std::optional<std::string> born_device, opt_str_field(op.payload, "born_device"));

  auto inserted = conn.execute_cached(
      "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      id, item_id, content, created_at, born_device);
  if (!inserted) return db_err(fmt::format("回放 comment create 失败({})", id), inserted.error());
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
