// Probes, lookups and one-row writes of topics and links.
#include "repo/topics.h"

#include "clock/ulid.h"
#include "db/text_column.h"
#include "repo/time_text.h"

namespace quorvel::repo {
namespace {

// True when the query finds a row.
template <class... Args>
Result<bool> has_row(db::Connection& conn, std::string_view sql, const Args&... args) {
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(stmt.bind_all(args...));
  // One step is enough, since only the presence of a row matters; a failure of the step reaches
  // the caller as an error, not as false.
  return stmt.step();
}

// The first column of the first row as optional text; absent when no row.
template <class... Args>
Result<std::optional<std::string>> first_text(db::Connection& conn, std::string_view sql,
                                              const Args&... args) {
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(stmt.bind_all(args...));
  QV_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<std::string>{};
  // A NULL column also comes back as absent, so a caller cannot tell it from a missing row by this
  // result alone.
  return stmt.optional_text_at(0);
}

// The first column of every row, as non-null text.

}  // namespace

// Selects a constant instead of a column, so a topic whose optional columns are all NULL still
// counts as found. This is the probe that tells an unknown topic from one without a position,
// which topic_position reports alike.
Result<bool> topic_exists(db::Connection& conn, std::string_view topic_id) {
  return has_row(conn, "SELECT 1 FROM topics WHERE id = ?1", topic_id);
}

Result<std::optional<std::string>> topic_id_by_title(db::Connection& conn,
                                                     std::string_view title) {
  return first_text(conn, "SELECT id FROM topics WHERE title = ?1", title);
}

Result<std::optional<std::string>> other_topic_id_by_title(db::Connection& conn,
                                                           std::string_view title,
                                                           std::string_view except_id) {
  // Leaving out except_id lets a topic keep its own title: checked against itself it finds
  // nothing, and only a second topic with that title is a match.
  return first_text(conn, "SELECT id FROM topics WHERE title = ?1 AND id <> ?2", title,
                    except_id);
}

Result<std::optional<std::string>> topic_position(db::Connection& conn,
                                                  std::string_view topic_id) {
  return first_text(conn, "SELECT position FROM topics WHERE id = ?1", topic_id);
}

Result<std::optional<std::string>> last_topic_position(db::Connection& conn) {
  // Positions compare as text, not as numbers or by length: of "az" and "b", the result is "b".
  return first_text(conn,
                    "SELECT position FROM topics WHERE position IS NOT NULL "
                    "ORDER BY position DESC LIMIT 1");
}

Result<std::vector<std::string>> unpositioned_topic_ids(db::Connection& conn) {
  // The same order in which TOPIC_ORDER lists these topics, since its position terms tie when all
  // are NULL. Keys handed out in this sequence therefore keep the order already shown.
  return db::text_column(conn,
                     "SELECT id FROM topics WHERE position IS NULL ORDER BY updated_at, id");
}

// Only a create op with a foreign origin rules a topic out. For device A, a topic created by A
// stays, one created by B is dropped, and one with no create op in the log stays as well, because
// NOT EXISTS holds when the subquery finds nothing.
Result<std::vector<std::string>> unpositioned_topic_ids_not_created_elsewhere(
    db::Connection& conn, std::string_view device_id) {
  // idx_oplog_entity serves the lookup of each topic's ops.
  return db::text_column(conn,
                         "SELECT t.id FROM topics t WHERE t.position IS NULL AND NOT EXISTS "
                         "(SELECT 1 FROM oplog o WHERE o.entity = 'topic' AND o.entity_id = t.id "
                         "AND o.kind = 'create' AND o.origin <> ?1) "
                         "ORDER BY t.updated_at, t.id",
                         device_id);
}

Result<std::vector<std::string>> topic_item_ids(db::Connection& conn,
                                                std::string_view topic_id) {
  return db::text_column(conn, "SELECT item_id FROM item_topic WHERE topic_id = ?1 ORDER BY item_id",
                     topic_id);
}

Result<bool> item_has_tag(db::Connection& conn, std::string_view item_id,
                          std::string_view topic_id) {
  return has_row(conn, "SELECT 1 FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", item_id,
                 topic_id);
}

Result<bool> item_has_topic(db::Connection& conn, std::string_view item_id) {
  return has_row(conn, "SELECT 1 FROM item_topic WHERE item_id = ?1 LIMIT 1", item_id);
}

Result<std::string> insert_topic(db::Connection& conn, std::string_view title) {
  // The id is made here, before the insert, so it can be returned without reading the row back.
  std::string id = clock::new_ulid();
  // ?3 is bound once and used twice, so a new topic starts with created_at equal to updated_at.
  QV_TRY(conn.execute(
      "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id, title,
      now_iso()));
  return id;
}

Result<int64_t> rename_topic(db::Connection& conn, std::string_view topic_id,
                             std::string_view title) {
  // The new updated_at also moves a topic without a position behind those updated earlier, as it
  // is part of the topic order. The count is 0 when no topic has this id.
  return conn.execute("UPDATE topics SET title = ?2, updated_at = ?3 WHERE id = ?1", topic_id,
                      title, now_iso());
}

Result<int64_t> touch_topic(db::Connection& conn, std::string_view topic_id) {
  // Counts the matched row even if the stored time is already the same text, so 0 means an unknown
  // topic and not an unchanged one.
  return conn.execute("UPDATE topics SET updated_at = ?2 WHERE id = ?1", topic_id, now_iso());
}

Result<int64_t> set_topic_color(db::Connection& conn, std::string_view topic_id,
                                const std::optional<std::string>& color) {
  // An absent color is written as NULL, which clears an earlier one; it does not mean "leave as it
  // is".
  return conn.execute("UPDATE topics SET color = ?2 WHERE id = ?1", topic_id, color);
}

Result<int64_t> set_topic_kind(db::Connection& conn, std::string_view topic_id,
                               const std::optional<std::string>& kind) {
  return conn.execute("UPDATE topics SET kind = ?2 WHERE id = ?1", topic_id, kind);
}

Result<int64_t> set_topic_position(db::Connection& conn, std::string_view topic_id,
                                   std::string_view position) {
  // Takes a plain text where color and kind take an optional, so there is no absent value to pass
  // for removing a position.
  return conn.execute("UPDATE topics SET position = ?2 WHERE id = ?1", topic_id, position);
}

// A caller that still needs the linked items has to read topic_item_ids first, because the links
// can no longer be looked up afterwards.
Result<int64_t> delete_topic(db::Connection& conn, std::string_view topic_id) {
  return conn.execute("DELETE FROM topics WHERE id = ?1", topic_id);
}

Status link_item_topic(db::Connection& conn, std::string_view item_id, std::string_view topic_id) {
  // The count is dropped because success already means one new row. Where the link may exist,
  // item_has_tag tells beforehand without causing an error.
  QV_TRY(conn.execute("INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)", item_id,
                      topic_id));
  return {};
}

Result<int64_t> unlink_item_topic(db::Connection& conn, std::string_view item_id,
                                  std::string_view topic_id) {
  return conn.execute("DELETE FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", item_id,
                      topic_id);
}

Result<int64_t> repoint_item_topic(db::Connection& conn, std::string_view old_topic,
                                   std::string_view new_topic) {
  // Must run before the delete, as it reads the items from the old links. NOT EXISTS skips items
  // already linked to new_topic, whose second link would fail on the primary key. The two ids must
  // differ: with equal ids nothing is inserted and the delete removes every link.
  QV_TRY(conn.execute(
      "INSERT INTO item_topic (item_id, topic_id) SELECT item_id, ?2 FROM item_topic "
      "WHERE topic_id = ?1 AND NOT EXISTS ( SELECT 1 FROM item_topic x "
      "WHERE x.item_id = item_topic.item_id AND x.topic_id = ?2 )",
      old_topic, new_topic));
  // Counts the old links, not the new ones: with items 1 and 2 on the old topic and 2 already on
  // the new one, one link is inserted and 2 is returned.
  return conn.execute("DELETE FROM item_topic WHERE topic_id = ?1", old_topic);
}

}  // namespace quorvel::repo
