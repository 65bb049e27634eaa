#include "repo/idea_changes.h"

#include <iterator>
#include <set>

namespace quorvel::repo {
namespace {

// What one op says of a list.
enum class Touch { Item, Link, Topic, Nothing, Untold };

Touch touch_of(std::string_view entity, TopicOps topics) {
  if (entity == "item") return Touch::Item;
  if (entity == "link") return Touch::Link;
  if (entity == "topic") return topics == TopicOps::Told ? Touch::Topic : Touch::Untold;
  if (entity == "image" || entity == "comment" || entity == "device") return Touch::Nothing;
  return Touch::Untold;
}

// Bounds the ops read for one answer: past this many, reading the whole
// list costs less than walking the log.
constexpr size_t kOpsPerItem = 64;

}  // namespace

Result<ListMark> list_mark(db::Connection& conn) {
  ListMark mark;
  QV_ASSIGN(auto version, conn.query_int_cached("PRAGMA data_version"));
  mark.data_version = version.value_or(0);
  QV_ASSIGN(db::Statement last,
            conn.prepare_cached("SELECT rowid, op_id FROM oplog ORDER BY rowid DESC LIMIT 1"));
  QV_ASSIGN(bool has_row, last.step());
  if (has_row) {
    mark.log_row = last.column_int64(0);
    QV_ASSIGN(mark.log_op_id, last.text_at(1));
  }
  return mark;
}

Result<std::optional<ChangedItems>> changed_items_since(db::Connection& conn, const ListMark& since,
                                                        size_t max_items, TopicOps topics) {
  using Answer = std::optional<ChangedItems>;
  ChangedItems changes;
  QV_ASSIGN(changes.now, list_mark(conn));
  if (changes.now.data_version != since.data_version) return Answer{};
  if (changes.now.log_row < since.log_row) return Answer{};
  // Rows are never deleted or rewritten one by one, and a new row takes a
  // rowid above every one before it: while the row `since` names still
  // holds the same op, the rows after it are exactly the ops since. A
  // rebuilt log (compaction) gives its rows new op ids.
  if (since.log_row > 0) {
    QV_ASSIGN(auto op_id, conn.query_text_cached("SELECT op_id FROM oplog WHERE rowid = ?1", since.log_row));
    if (op_id != since.log_op_id) return Answer{};
  }
  if (changes.now.log_row == since.log_row) return Answer{std::move(changes)};

  QV_ASSIGN(db::Statement ops,
            conn.prepare_cached("SELECT entity, CASE entity WHEN 'link' THEN json_extract(payload, '$.item_id') "
                                "ELSE entity_id END, "
                                "CASE entity WHEN 'link' THEN json_extract(payload, '$.topic_id') END "
                                "FROM oplog WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid"));
  QV_TRY(ops.bind_all(since.log_row, changes.now.log_row));
  // Repeats are common (an idea's create and its links): each counts once.
  std::set<std::string> item_ids;
  std::set<std::string> topic_ids;
  // A link op without a text item (or topic) id is refused by replay before
  // it is logged; should one be there, nothing can be told from it.
  auto name = [&](std::set<std::string>& ids, int column) -> Result<bool> {
    QV_ASSIGN(std::optional<std::string> id, ops.optional_text_at(column));
    if (!id) return false;
    ids.insert(std::move(*id));
    return ids.size() <= max_items;
  };
  size_t read = 0;
  for (;;) {
    QV_ASSIGN(bool has_row, ops.step());
    if (!has_row) break;
    if (++read > max_items * kOpsPerItem) return Answer{};
    QV_ASSIGN(std::string entity, ops.text_at(0));
    Touch touch = touch_of(entity, topics);
    if (touch == Touch::Untold) return Answer{};
    if (touch == Touch::Nothing) continue;
    bool told = true;
    if (touch == Touch::Topic) {
      QV_ASSIGN(told, name(topic_ids, 1));
    } else {
      QV_ASSIGN(told, name(item_ids, 1));
      if (told && touch == Touch::Link && topics == TopicOps::Told) {
        QV_ASSIGN(told, name(topic_ids, 2));
      }
    }
    if (!told) return Answer{};
  }
  changes.item_ids.assign(std::make_move_iterator(item_ids.begin()), std::make_move_iterator(item_ids.end()));
  changes.topic_ids.assign(std::make_move_iterator(topic_ids.begin()), std::make_move_iterator(topic_ids.end()));
  return Answer{std::move(changes)};
}

}  // namespace quorvel::repo
