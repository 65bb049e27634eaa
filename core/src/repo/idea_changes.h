// Which ideas may have changed since an idea list was read, told by the op
// log: every change of synchronised data lands there as an op in the same
// transaction as the change, whether made on this device or applied from
// another one, so the ops after the row the list was read at name every
// item whose list row may differ since.
//
// What an op says of the idea list (its rows carry content, times, stage,
// born device and the item's topics with their titles and colours):
// - an item op: that item;
// - a link op: the payload's item (its topics changed);
// - image, comment and device ops: nothing (the rows carry none of them);
// - a topic op renames, recolours, reorders or removes topics under any
//   number of rows: for a list of items the changes cannot be told by item;
//   a list of topics (the topics view's) is told it by topic;
// - anything else (a board column op may change which stages are ideas; a
//   space op, or an entity this code does not know): the changes cannot be
//   told, and the whole list is read instead.
//
// Runs inside the caller's transaction (or autocommit) with the space's
// database lock held; no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::repo {

// Where the space stood when a list was read: the op log's last row (its
// rowid and op id; 0 and "" for an empty log) and the connection's data
// version (which moves when another connection commits to the file, a
// write this connection's log may not show).
struct ListMark {
  int64_t log_row = 0;
  std::string log_op_id;
  int64_t data_version = 0;

  friend bool operator==(const ListMark&, const ListMark&) = default;
};

Result<ListMark> list_mark(db::Connection& conn);

// The items whose list row may have changed since `since` and, when topic
// ops are told, the topics named (by their own ops or by a link's), each
// sorted and without repeats, and the mark of now.
struct ChangedItems {
  ListMark now;
  std::vector<std::string> item_ids;
  std::vector<std::string> topic_ids;
};

enum class TopicOps { Untold, Told };

// Nothing (read the whole list) when the changes since `since` cannot be
// trusted or told: the row `since` names is gone or holds another op (the
// log was compacted, or the file restored or replaced), another connection
// committed meanwhile, an op that is not told came since, or more than
// `max_items` items (or topics) changed.
Result<std::optional<ChangedItems>> changed_items_since(db::Connection& conn, const ListMark& since,
                                                        size_t max_items, TopicOps topics = TopicOps::Untold);

}  // namespace quorvel::repo
