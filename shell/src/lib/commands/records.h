// The JSON records that the commands build from repository rows and share
// between families: an inbox idea, an idea with its stage and topics, a
// card of the board, a topic reference (ideas and cards alike), and the
// optional text. Members stand in the order the pages read them; a missing value
// is `null`, never a left-out key. Each function takes its row by value to
// move the texts into the record.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/args.h"
#include "repo/records.h"
#include "repo/tasks.h"
#include "repo/topics.h"

namespace quorvel::app_lib::records {

using dispatch::Json;

Json optional_text(std::optional<std::string> value);

// {"id", "content", "created_at"}: an idea of the inbox, or a note under a
// topic.
Json inbox_item(repo::ItemRow row);
// {"id", "title", "color", "kind"} of one of an item's topics: the link
// carries no kind, so "kind" is always null.
Json topic_ref(repo::TagRef ref);
// {"id", "title", "color", "kind"} of a topic as listed.
Json topic_item(repo::TopicRow row);
// {"id", "title", "color", "position", "kind", "notes"}: a topic with its
// notes (inbox_item records).
Json topic_tree_item(repo::TopicTree tree);
// {"id", "content", "created_at", "stage", "born_device", "topics"}.
Json processed_item(repo::OrganizedRow row);
// {"id", "title", "status", "created_at", "due_on", "priority",
// "sealed_at", "done_at", "born_device", "topics"}: a card of any of the
// board's three lists.
Json task_item(repo::TaskRow row);

// A list of records, one per row in the rows' order.
template <class Row>
Json list_of(std::vector<Row>& rows, Json (*record)(Row)) {
  Json list = Json::array();
  for (Row& row : rows) list.push_back(record(std::move(row)));
  return list;
}

}  // namespace quorvel::app_lib::records
