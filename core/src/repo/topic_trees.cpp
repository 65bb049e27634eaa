// The topic lists: every topic, and the topic trees (each topic with its
// notes), two statements whatever the number of topics.
#include <algorithm>
#include <unordered_map>

#include "repo/organized.h"
#include "repo/topic_order.h"
#include "repo/topics.h"

namespace quorvel::repo {
namespace {

// The five topic columns (id, title, color, position, kind) of the current row.
Status read_topic_columns(const db::Statement& stmt, std::string& id, std::string& title,
                          std::optional<std::string>& color,
                          std::optional<std::string>& position,
                          std::optional<std::string>& kind) {
  QV_ASSIGN(id, stmt.text_at(0));
  QV_ASSIGN(title, stmt.text_at(1));
  QV_ASSIGN(color, stmt.optional_text_at(2));
  QV_ASSIGN(position, stmt.optional_text_at(3));
  QV_ASSIGN(kind, stmt.optional_text_at(4));
  return {};
}

// Topic id -> its live filed ideas, newest first; only those of `topic_ids`
// when given.
Result<std::unordered_map<std::string, std::vector<ItemRow>>> notes_by_topic(
    db::Connection& conn, const std::vector<std::string>* topic_ids) {
  std::string sql =
      "SELECT it.topic_id, i.id, i.content, i.created_at FROM item_topic it "
      "JOIN items i ON i.id = it.item_id "
      "WHERE i.stage = 'filed' AND i.archived_at IS NULL AND i.sealed_at IS NULL ";
  if (topic_ids) sql += "AND it.topic_id IN (" + placeholders(topic_ids->size()) + ") ";
  sql += "ORDER BY i.created_at DESC, i.id DESC";
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  if (topic_ids) QV_TRY(bind_texts(stmt, *topic_ids));
  std::unordered_map<std::string, std::vector<ItemRow>> notes;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string topic_id, stmt.text_at(0));
    ItemRow row;
    QV_ASSIGN(row.id, stmt.text_at(1));
    QV_ASSIGN(row.content, stmt.text_at(2));
    QV_ASSIGN(row.created_at, stmt.text_at(3));
    notes[std::move(topic_id)].push_back(std::move(row));
  }
  return notes;
}

// The trees of every topic (or of `topic_ids`), in topic order when
// `ordered`; those without notes only when `all`.
Result<std::vector<TopicTree>> trees(db::Connection& conn, bool all, bool ordered,
                                     const std::vector<std::string>* topic_ids) {
  std::string sql = "SELECT id, title, color, position, kind, updated_at FROM topics";
  if (topic_ids) sql += " WHERE id IN (" + placeholders(topic_ids->size()) + ")";
  if (ordered) sql += std::string(" ORDER BY ") + TOPIC_ORDER;
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  if (topic_ids) QV_TRY(bind_texts(stmt, *topic_ids));
  std::vector<TopicTree> trees;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    TopicTree tree;
    QV_TRY(read_topic_columns(stmt, tree.id, tree.title, tree.color, tree.position, tree.kind));
    // Read as text whatever it holds: it only orders.
    tree.updated_at = stmt.column_text(5);
    trees.push_back(std::move(tree));
  }

  QV_ASSIGN(auto notes, notes_by_topic(conn, topic_ids));
  std::vector<TopicTree> out;
  out.reserve(trees.size());
  for (TopicTree& tree : trees) {
    auto found = notes.find(tree.id);
    if (found != notes.end()) {
      tree.notes = std::move(found->second);
    } else if (!all) {
      continue;
    }
    out.push_back(std::move(tree));
  }
  return out;
}

}  // namespace

Result<std::vector<TopicRow>> all_topics(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare(std::string("SELECT id, title, color, position, kind FROM topics "
                                     "ORDER BY ") +
                         TOPIC_ORDER));
  std::vector<TopicRow> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    TopicRow row;
    QV_TRY(read_topic_columns(stmt, row.id, row.title, row.color, row.position, row.kind));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<TopicTree>> topic_trees(db::Connection& conn, bool all) {
  QV_ASSIGN(std::vector<TopicTree> out, trees(conn, all, all, nullptr));
  if (!all) {
    // Every kept tree has a note; its first is its newest.
    std::stable_sort(out.begin(), out.end(), [](const TopicTree& a, const TopicTree& b) {
      return a.notes.front().created_at > b.notes.front().created_at;
    });
  }
  return out;
}

Result<std::vector<TopicTree>> all_topics_with_notes(db::Connection& conn) {
  return topic_trees(conn, true);
}

Result<std::vector<TopicTree>> topics_with_notes(db::Connection& conn) {
  return topic_trees(conn, false);
}

Result<std::vector<TopicTree>> topic_trees_among(db::Connection& conn, const std::vector<std::string>& topic_ids) {
  if (topic_ids.empty()) return std::vector<TopicTree>{};
  return trees(conn, true, true, &topic_ids);
}

Result<std::vector<std::string>> topics_of_items(db::Connection& conn, const std::vector<std::string>& item_ids) {
  std::vector<std::string> topic_ids;
  if (item_ids.empty()) return topic_ids;
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT DISTINCT topic_id FROM item_topic WHERE item_id IN (" +
                                             placeholders(item_ids.size()) + ") ORDER BY topic_id"));
  QV_TRY(bind_texts(stmt, item_ids));
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string id, stmt.text_at(0));
    topic_ids.push_back(std::move(id));
  }
  return topic_ids;
}

// The order of TOPIC_ORDER: topics with a position first, then by key,
// update time and id; the database compares texts byte by byte, as
// std::string does.
bool before_in_topics(const TopicTree& a, const TopicTree& b) {
  if (a.position.has_value() != b.position.has_value()) return a.position.has_value();
  if (a.position != b.position) return a.position < b.position;
  if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
  return a.id < b.id;
}

}  // namespace quorvel::repo
