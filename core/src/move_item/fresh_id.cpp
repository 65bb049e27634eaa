#include <fmt/format.h>

#include "base/bug.h"
#include "clock/ulid.h"
#include "move_item/import.h"

namespace quorvel::move_item {
namespace {

constexpr int kAttempts = 8;

// The use count of an id for each table a moved item writes under new ids.
// Table names are fixed here, never taken from input.
const char* use_count_sql(std::string_view table, std::string_view entity) {
  if (table == "items" && entity == "item") {
    return "SELECT (SELECT COUNT(*) FROM items WHERE id = ?1) + "
           "(SELECT COUNT(*) FROM oplog WHERE entity = ?2 AND entity_id = ?1)";
  }
  if (table == "item_image" && entity == "image") {
    return "SELECT (SELECT COUNT(*) FROM item_image WHERE id = ?1) + "
           "(SELECT COUNT(*) FROM oplog WHERE entity = ?2 AND entity_id = ?1)";
  }
  if (table == "item_comment" && entity == "comment") {
    return "SELECT (SELECT COUNT(*) FROM item_comment WHERE id = ?1) + "
           "(SELECT COUNT(*) FROM oplog WHERE entity = ?2 AND entity_id = ?1)";
  }
  raise_bug(fmt::format("fresh_id 不认识的表(必是 bug):{}", table));
}

}  // namespace

Result<std::string> fresh_id(db::Connection& conn, std::string_view table,
                             std::string_view entity) {
  const char* sql = use_count_sql(table, entity);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string id = clock::new_ulid();
    QV_ASSIGN(db::Statement row, conn.query_row(sql, id, entity));
    if (row.column_int64(0) == 0) return id;
  }
  return fail("连续铸出已占用的 ULID(概率上不可能,数据异常)");
}

}  // namespace quorvel::move_item
