/*
 * Brings the item_topic row of one link in line with the log after a link op. The op's own kind
 * doesn't decide the write: once the payload and both parents pass, the link's live adds are
 * counted afresh, and the row is inserted or deleted by that count.
 */
#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {
namespace {

// The link is live while some link_add of it is named in no link_remove's
// observed list. Computed over the whole log, so arrival order is moot.
constexpr std::string_view kCountLiveAdds =
    "SELECT COUNT(*) FROM oplog a WHERE a.entity = 'link' AND a.entity_id = ?1 "
    "AND a.kind = 'link_add' AND NOT EXISTS ( SELECT 1 FROM oplog r, "
    "json_each(COALESCE(json_extract(r.payload, '$.observed'), '[]')) je "
    "WHERE r.entity = 'link' AND r.entity_id = ?1 AND r.kind = 'link_remove' "
    "AND je.value = a.op_id)";

// A missing entry fails, but an empty array passes: a remove that observed no add is valid and
// cancels none.
bool is_string_array(const nlohmann::json* entry) {
  if (entry == nullptr || !entry->is_array()) return false;
  for (const auto& element : *entry) {
    if (!element.is_string()) return false;
  }
  return true;
}

}  // namespace

OpResult<Outcome> apply_link(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(std::string item_id, str_field(op.payload, "item_id"));
  OP_ASSIGN(std::string topic_id, str_field(op.payload, "topic_id"));
  // The count goes by the id and the row by the two parent ids, so both must name the same pair:
  // item a and topic b need the id a:b.
  if (id != item_id + ":" + topic_id) {
    return rejected(fmt::format("link op 的 entity_id 与 payload 不一致:{} vs {}:{}", id, item_id,
                                topic_id));
  }
  if (op.kind == "link_remove") {
    const nlohmann::json* observed = payload_entry(op.payload, "observed");
    if (!is_string_array(observed)) {
      return rejected(fmt::format("link_remove 的 observed 必带且为字符串数组(严格纪元),收到:{}",
                                  found_text(observed)));
    }
  }

  // Tombstones come before row existence: a deleted parent has no row either, and the op would be
  // left waiting for it.
  OP_ASSIGN(bool item_tombstoned, as_local(has_tombstone(conn, "item", item_id)));
  if (item_tombstoned) return outcome(OutcomeKind::ParentTombstoned);
  OP_ASSIGN(bool topic_tombstoned, as_local(has_tombstone(conn, "topic", topic_id)));
  if (topic_tombstoned) return outcome(OutcomeKind::ParentTombstoned);
  OP_ASSIGN(bool item_exists, as_local(row_exists(conn, "items", item_id)));
  OP_ASSIGN(bool topic_exists, as_local(row_exists(conn, "topics", topic_id)));
  if (!item_exists || !topic_exists) {
    return missing_dependency(fmt::format(
        "回放依赖未到:link {} 的父实体行缺失且无 tombstone(引擎挂起重试,§5.3)", id));
  }

  auto live = conn.query_int_cached(kCountLiveAdds, id);
  if (!live) {
    return OpError{OpErrorClass::Local,
                   fmt::format("OR-set 存活重算失败({}):{}", id, live.error().message)};
  }
  // With adds x and y logged and a remove that observed only x, the count is 1 and the row stays.
  // An add whose remove came first counts 0 and takes the DELETE. Both statements accept a row
  // already as wanted.
  auto synced = live->value_or(0) > 0
                    ? conn.execute_cached(
                          "INSERT OR IGNORE INTO item_topic (item_id, topic_id) VALUES (?1, ?2)",
                          item_id, topic_id)
                    : conn.execute_cached(
                          "DELETE FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", item_id,
                          topic_id);
  if (!synced) return db_err(fmt::format("OR-set 行同步失败({})", id), synced.error());
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
