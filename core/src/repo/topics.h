// The repository's reads and writes of topics and of the links between
// items and topics: the topic lists and trees, the probes the topic and task
// operations run before they write, and the one-row writes. Same rules as
// every repository function: the caller's transaction, bound parameters,
// database errors unchanged, counts from guarded writes, absent values from
// one-row reads that find nothing. None of the writes checks a title: the
// operations do. No state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "repo/records.h"

namespace quorvel::repo {

struct TopicRow {
  std::string id;
  std::string title;
  std::optional<std::string> color;
  std::optional<std::string> position;
  std::optional<std::string> kind;

  friend bool operator==(const TopicRow&, const TopicRow&) = default;
};

// A topic with its notes: its live filed ideas, newest first (then by id,
// last first).
struct TopicTree {
  std::string id;
  std::string title;
  std::optional<std::string> color;
  std::optional<std::string> position;
  std::optional<std::string> kind;
  std::vector<ItemRow> notes;
  // Part of the topic order; not sent to the page.
  std::string updated_at;

  friend bool operator==(const TopicTree&, const TopicTree&) = default;
};

// Every topic in topic order.
Result<std::vector<TopicRow>> all_topics(db::Connection& conn);
// Every topic in topic order, each with its notes (possibly none).
Result<std::vector<TopicTree>> all_topics_with_notes(db::Connection& conn);
// Only topics with at least one note, the topic with the newest note first.
Result<std::vector<TopicTree>> topics_with_notes(db::Connection& conn);
// The two lists above: `all` picks the first.
Result<std::vector<TopicTree>> topic_trees(db::Connection& conn, bool all);
// The topics among `topic_ids` (at most a few hundred) in topic order, each
// with its notes: the topics that changed, to merge into a list held.
Result<std::vector<TopicTree>> topic_trees_among(db::Connection& conn, const std::vector<std::string>& topic_ids);
// The topics any of `item_ids` (at most a few hundred) is linked to now,
// sorted and without repeats.
Result<std::vector<std::string>> topics_of_items(db::Connection& conn, const std::vector<std::string>& item_ids);
// Whether `a` comes before `b` in topic order, as the database sorts them.
bool before_in_topics(const TopicTree& a, const TopicTree& b);

Result<bool> topic_exists(db::Connection& conn, std::string_view topic_id);
// A topic whose title is exactly this text (byte for byte); when several
// bear it, any one of them.
Result<std::optional<std::string>> topic_id_by_title(db::Connection& conn, std::string_view title);
// A topic other than `except_id` whose title is exactly this text.
Result<std::optional<std::string>> other_topic_id_by_title(db::Connection& conn,
                                                           std::string_view title,
                                                           std::string_view except_id);
// Absent for an unknown topic and for one without a position.
Result<std::optional<std::string>> topic_position(db::Connection& conn, std::string_view topic_id);
// The greatest position of all topics by text order; absent when none has one.
Result<std::optional<std::string>> last_topic_position(db::Connection& conn);
// Topics without a position, the least recently updated first (then by id).
Result<std::vector<std::string>> unpositioned_topic_ids(db::Connection& conn);
// The same, leaving out topics whose create op in the log came from another
// device than `device_id`: their position op is that device's to send.
Result<std::vector<std::string>> unpositioned_topic_ids_not_created_elsewhere(
    db::Connection& conn, std::string_view device_id);
// The items linked to the topic, whatever their state, ascending by id.
Result<std::vector<std::string>> topic_item_ids(db::Connection& conn, std::string_view topic_id);
Result<bool> item_has_tag(db::Connection& conn, std::string_view item_id,
                          std::string_view topic_id);
Result<bool> item_has_topic(db::Connection& conn, std::string_view item_id);

// A new topic without colour, position or kind; returns its id.
Result<std::string> insert_topic(db::Connection& conn, std::string_view title);
// Sets the title and updated_at.
Result<int64_t> rename_topic(db::Connection& conn, std::string_view topic_id,
                             std::string_view title);
// Sets updated_at.
Result<int64_t> touch_topic(db::Connection& conn, std::string_view topic_id);
// Colour, kind and position are set as given (NULL when absent); updated_at
// is left alone.
Result<int64_t> set_topic_color(db::Connection& conn, std::string_view topic_id,
                                const std::optional<std::string>& color);
Result<int64_t> set_topic_kind(db::Connection& conn, std::string_view topic_id,
                               const std::optional<std::string>& kind);
Result<int64_t> set_topic_position(db::Connection& conn, std::string_view topic_id,
                                   std::string_view position);
// Deletes the topic row; its links go with it by the schema's cascade.
Result<int64_t> delete_topic(db::Connection& conn, std::string_view topic_id);

// Inserts the link; an existing link fails on the primary key, an unknown
// item or topic on the foreign key.
Status link_item_topic(db::Connection& conn, std::string_view item_id, std::string_view topic_id);
// Deletes the link; returns 0 when there was none.
Result<int64_t> unlink_item_topic(db::Connection& conn, std::string_view item_id,
                                  std::string_view topic_id);
// Links every item of `old_topic` to `new_topic` (items that have it already
// are skipped), then deletes every link of `old_topic`; returns how many were
// deleted. One change only inside the caller's transaction.
Result<int64_t> repoint_item_topic(db::Connection& conn, std::string_view old_topic,
                                   std::string_view new_topic);

}  // namespace quorvel::repo
