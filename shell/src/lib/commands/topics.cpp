/*
 * Runs the topic commands as core calls inside read or write frames and shapes their results as
 * JSON. Edits go through one of two small wrappers, chosen by whether the core operation yields
 * nothing or an id. The lists read rows or topic trees in a read frame. The full list can also
 * answer from the space's list memory, and for that it works out which topics a change may have
 * touched, joining the topics named by the change with those linked to its items now and those
 * that held them before.
 */
#include "commands/topics.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "commands/delta_list.h"
#include "commands/records.h"
#include "commands/space_frame.h"
#include "notes/filing.h"
#include "notes/merging.h"
#include "notes/topics.h"
#include "repo/topics.h"

namespace quorvel::app_lib::topic_cmd {
namespace {

using records::list_of;
using records::topic_item;
using records::topic_tree_item;

// None stays none and "" becomes a present empty view. The view borrows from the caller's string,
// so it may be used only while the command's arguments are alive.
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// A write whose core operation answers nothing.
template <class Op>
CommandResult write_null(App& app, const std::string& space_id, Op&& op) {
  // Captures `op` by reference and calls it inside the frame, so the connection and clock it works
  // with are the frame's own. An error from it returns before the null answer is built.
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_TRY(op(conn, clock));
    return Json(nullptr);
  });
}

// A write whose core operation answers an id.
template <class Op>
CommandResult write_id(App& app, const std::string& space_id, Op&& op) {
  // Differs from write_null only in the answer: the string that the core yields becomes the JSON
  // result.
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string id, op(conn, clock));
    return Json(std::move(id));
  });
}

// `read` is a plain function pointer, so a lambda with captures can't be passed here. Both tree
// commands share this body and differ only in the reader they hand over.
CommandResult tree_list(App& app, const std::string& space_id,
                        Result<std::vector<repo::TopicTree>> (*read)(db::Connection&)) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto trees, read(conn));
    return list_of(trees, topic_tree_item);
  });
}

}  // namespace

CommandResult list_topic_tree(App& app, const std::string& space_id) {
  return tree_list(app, space_id, repo::topics_with_notes);
}

CommandResult list_topics(App& app, const std::string& space_id) {
  // Flat rows go through topic_item here, while the tree lists use topic_tree_item, so the two
  // kinds of list have different converters.
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto rows, repo::all_topics(conn));
    return list_of(rows, topic_item);
  });
}

// Without `since` the whole list as ever; with it (the token of the list
// the caller holds, "" for none) the answer of the space's list memory,
// which may carry only what changed. The topics a change may touch are
// those its ops name, those its items are linked to now and those whose
// notes held them.
CommandResult list_topics_full(App& app, const std::string& space_id, const std::optional<std::string>& since) {
  // Only a missing token takes the plain path. A caller that holds no list yet but wants a
  // token-based answer sends "", which is present and goes on to the list memory.
  if (!since) return tree_list(app, space_id, repo::all_topics_with_notes);
  auto touched_topics = [](db::Connection& conn, const repo::ChangedItems& changes,
                           const auto& held_where) -> Result<std::vector<std::string>> {
    // A set, because the same topic can come from more than one of the three sources; each id is
    // then listed once, in sorted order.
    std::set<std::string> ids(changes.topic_ids.begin(), changes.topic_ids.end());
    // With no changed items there are no links or holders to look for, so the query and the scan
    // of held topics are skipped.
    if (!changes.item_ids.empty()) {
      // Finds the topics as the links stand now. For a note moved from topic A to topic B this
      // yields B but not A.
      QV_ASSIGN(std::vector<std::string> linked, repo::topics_of_items(conn, changes.item_ids));
      ids.insert(linked.begin(), linked.end());
      // The views point into `changes.item_ids`, which outlives this block, so no id is copied and
      // each note can be tested with a hash lookup.
      std::unordered_set<std::string_view> items(changes.item_ids.begin(), changes.item_ids.end());
      // Supplies the other half of a move: the held list still shows the note under A, so A is
      // found here. Without this step A would not count as touched and could keep showing a note
      // that has left it.
      std::vector<std::string> holders = held_where([&](const repo::TopicTree& topic) {
        return std::any_of(topic.notes.begin(), topic.notes.end(),
                           [&](const repo::ItemRow& note) { return items.contains(note.id); });
      });
      ids.insert(holders.begin(), holders.end());
    }
    return std::vector<std::string>(ids.begin(), ids.end());
  };
  // Built once, on the first call, and shared by later ones. The three functions must agree on the
  // same set of topics and the same order.
  static const ListReads<repo::TopicTree> reads{repo::all_topics_with_notes, repo::topic_trees_among,
                                                repo::before_in_topics};
  // Told goes with the callback's use of `changes.topic_ids`; the task lists pass Untold because
  // their callback reads item ids only.
  return delta_list(app, space_id, "list_topics_full", &ManagedState::topic_lists, *since, reads,
                    repo::TopicOps::Told, touched_topics);
}

CommandResult create_topic(App& app, const std::string& space_id, const std::string& title) {
  return write_id(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::create_topic(conn, clock, title);
  });
}

CommandResult update_topic(App& app, const std::string& space_id, const std::string& id,
                           const std::string& title) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::rename_topic(conn, clock, id, title);
  });
}

CommandResult set_topic_color(App& app, const std::string& space_id, const std::string& id,
                              const std::optional<std::string>& color) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::set_topic_color(conn, clock, id, view_of(color));
  });
}

CommandResult reorder_topic(App& app, const std::string& space_id, const std::string& id,
                            const std::optional<std::string>& prev_id,
                            const std::optional<std::string>& next_id) {
  // Either neighbour may be none independently of the other, and both are passed on as given. They
  // share a type, so keep the previous one before the next one.
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::reorder_topic(conn, clock, id, view_of(prev_id), view_of(next_id));
  });
}

CommandResult set_topic_kind(App& app, const std::string& space_id, const std::string& id,
                             const std::optional<std::string>& kind) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::set_topic_kind(conn, clock, id, view_of(kind));
  });
}

CommandResult delete_topic(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::delete_topic(conn, clock, id);
  });
}

CommandResult file_note_to_topic(App& app, const std::string& space_id, const std::string& id,
                                 const std::optional<std::string>& topic_id,
                                 const std::optional<std::string>& new_title) {
  // Topic id and new title are both optional, and this body does not check which of them is
  // present; the core receives both and decides.
  return write_id(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::file_to_topic(conn, clock, id, view_of(topic_id), view_of(new_title));
  });
}

CommandResult remove_note_topic(App& app, const std::string& space_id, const std::string& id,
                                const std::string& topic_id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::remove_topic(conn, clock, id, topic_id);
  });
}

CommandResult merge_topics(App& app, const std::string& space_id,
                           const std::vector<std::string>& source_ids, const std::string& target_id,
                           const std::optional<std::string>& new_title) {
  // The sources and the target are passed unchecked, so an empty source list or a target that is
  // also a source is left to the core.
  return write_id(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::merge_topics(conn, clock, source_ids, target_id, view_of(new_title));
  });
}

}  // namespace quorvel::app_lib::topic_cmd
