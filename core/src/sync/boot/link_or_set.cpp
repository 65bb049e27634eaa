// Topic links are an observed-remove set over the link ops: a link lives
// while one of its link_add ops was seen by no link_remove of that link and
// neither its item nor its topic has a tombstone. The rows of item_topic
// that have a link_add op must be exactly the live links.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/text_column.h"
#include "sync/boot/op_backed_audits.h"

namespace quorvel::sync::boot {
namespace {

// Rows without any link_add op are the unbacked-row count's to report.
constexpr std::string_view kBackedLinkRows =
    "SELECT lt.item_id || ':' || lt.topic_id FROM item_topic lt WHERE EXISTS (SELECT 1 FROM "
    "oplog o WHERE o.entity = 'link' AND o.kind = 'link_add' AND o.entity_id = lt.item_id || ':' "
    "|| lt.topic_id) ORDER BY 1";

// A link_remove without "observed" removes nothing.
constexpr std::string_view kLiveLinks =
    "SELECT DISTINCT a.entity_id FROM oplog a WHERE a.entity = 'link' AND a.kind = 'link_add' "
    "AND NOT EXISTS ( SELECT 1 FROM oplog r, json_each(COALESCE(json_extract(r.payload, "
    "'$.observed'), '[]')) je WHERE r.entity = 'link' AND r.kind = 'link_remove' AND r.entity_id "
    "= a.entity_id AND je.value = a.op_id) AND NOT EXISTS (SELECT 1 FROM oplog it WHERE it.entity "
    "= 'item' AND it.kind = 'tombstone' AND it.entity_id = json_extract(a.payload, '$.item_id')) "
    "AND NOT EXISTS (SELECT 1 FROM oplog tt WHERE tt.entity = 'topic' AND tt.kind = 'tombstone' "
    "AND tt.entity_id = json_extract(a.payload, '$.topic_id')) ORDER BY 1";

}  // namespace

Status audit_link_or_set(db::Connection& conn) {
  QV_ASSIGN(std::vector<std::string> table_side, db::text_column(conn, kBackedLinkRows));
  QV_ASSIGN(std::vector<std::string> log_side, db::text_column(conn, kLiveLinks));
  // Both lists come sorted by the database's own text order, so equal sets
  // give equal lists.
  if (table_side != log_side) {
    return fail(fmt::format(
        "导入后语义审计:标签关联终态与自身日志的 OR-set 结果不符(表 {} 条 vs 日志存活 {} 条),整体回滚",
        table_side.size(), log_side.size()));
  }
  return {};
}

}  // namespace quorvel::sync::boot
