// The topic lists: every topic, and the topic trees (each topic with its
// notes), two statements whatever the number of topics.
#include <algorithm>
#include <unordered_map>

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

// Topic id -> its live filed ideas, newest first.
Result<std::unordered_map<std::string, std::vector<ItemRow>>> notes_by_topic(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT it.topic_id, i.id, i.content, i.created_at FROM item_topic it "
                         "JOIN items i ON i.id = it.item_id "
                         "WHERE i.stage = 'filed' AND i.archived_at IS NULL AND i.sealed_at IS NULL "
                         "ORDER BY i.created_at DESC"));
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
  std::string sql = "SELECT id, title, color, position, kind FROM topics";
  if (all) sql += std::string(" ORDER BY ") + TOPIC_ORDER;
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  std::vector<TopicTree> trees;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    TopicTree tree;
    QV_TRY(read_topic_columns(stmt, tree.id, tree.title, tree.color, tree.position, tree.kind));
    trees.push_back(std::move(tree));
  }

  QV_ASSIGN(auto notes, notes_by_topic(conn));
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

}  // namespace quorvel::repo
