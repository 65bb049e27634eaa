/*
 * Builds item lists with their topics from a caller's WHERE fragment. organized_rows runs that
 * fragment twice with the same parameters: tag_refs_where first gathers the topics into a map,
 * then the item query builds the rows, each taking its topics from the map by id. Both queries
 * must keep the alias i for items, or one fragment could not serve both.
 */
#include "repo/organized.h"

#include <fmt/format.h>

#include "repo/topic_order.h"

namespace quorvel::repo {
// SQLite numbers parameters from 1, so params[0] goes to ?1.
Status bind_texts(db::Statement& stmt, std::span<const std::string> params) {
  for (size_t at = 0; at < params.size(); ++at) QV_TRY(stmt.bind(static_cast<int>(at + 1), params[at]));
  return {};
}

std::string placeholders(size_t count) {
  std::string text;
  for (size_t at = 0; at < count; ++at) text += fmt::format("{}?{}", at == 0 ? "" : ", ", at + 1);
  return text;
}

// Starts with AND, so it must follow a condition: a count of 2 gives " AND i.id IN (?1, ?2)".
// Numbering starts at ?1, so the ids must come first in params.
std::string among_ids(size_t count) { return " AND i.id IN (" + placeholders(count) + ")"; }

Result<TagRefMap> tag_refs_where(db::Connection& conn, std::string_view where,
                                 std::span<const std::string> params) {
  std::string sql =
      "SELECT it.item_id, t.id, t.title, t.color FROM item_topic it "
      "JOIN topics t ON t.id = it.topic_id JOIN items i ON i.id = it.item_id WHERE ";
  sql += where;
  sql += " ORDER BY ";
  sql += TOPIC_ORDER_T;
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(bind_texts(stmt, params));
  TagRefMap tags;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string item_id, stmt.text_at(0));
    TagRef ref;
    QV_ASSIGN(ref.id, stmt.text_at(1));
    QV_ASSIGN(ref.title, stmt.text_at(2));
    QV_ASSIGN(ref.color, stmt.optional_text_at(3));
    // Rows of different items may interleave, yet appending keeps topic order within each: (A,
    // t1), (B, t1), (A, t2) leaves A with t1, t2.
    tags[std::move(item_id)].push_back(std::move(ref));
  }
  return tags;
}

// The entry is moved from but not erased, so take each id only once.
std::vector<TagRef> take_tags(TagRefMap& tags, const std::string& item_id) {
  auto found = tags.find(item_id);
  if (found == tags.end()) return {};
  return std::move(found->second);
}

Result<std::vector<OrganizedRow>> organized_rows(db::Connection& conn, std::string_view where,
                                                 std::string_view order,
                                                 std::span<const std::string> params) {
  QV_ASSIGN(TagRefMap tags, tag_refs_where(conn, where, params));

  std::string sql =
      "SELECT i.id, i.content, i.created_at, i.stage, i.born_device FROM items i WHERE ";
  sql += where;
  sql += " ORDER BY ";
  sql += order;
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(bind_texts(stmt, params));
  std::vector<OrganizedRow> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    OrganizedRow row;
    QV_ASSIGN(row.id, stmt.text_at(0));
    QV_ASSIGN(row.content, stmt.text_at(1));
    QV_ASSIGN(row.created_at, stmt.text_at(2));
    QV_ASSIGN(row.stage, stmt.text_at(3));
    QV_ASSIGN(row.born_device, stmt.optional_text_at(4));
    row.topics = take_tags(tags, row.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorvel::repo
