/*
 * Turns each task command into a core call run inside a frame for the given space, and shapes the
 * result as the JSON answer. The three list commands share one path, which either reads the whole
 * list in a read frame or asks the space's list memory for an answer that may be partial. Board
 * moves run in the gated frame, which hands them the facts that the core takes as an extra
 * argument. The remaining edits run in the write frame and answer null, a count or an id. In the
 * read and write bodies a core error returns early, so no JSON is built for it.
 */
#include "commands/tasks.h"

#include "commands/delta_list.h"
#include "commands/gated_frame.h"
#include "commands/records.h"
#include "commands/space_frame.h"
#include "repo/tasks.h"
#include "task/lifecycle.h"
#include "task/moves.h"
#include "task/tasks.h"

namespace quorvel::app_lib::task_cmd {
namespace {

// None stays none, while a present empty string stays present as an empty view, so the core can
// tell "no value" from "". The view points into the caller's string and must not outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// A write whose answer is `null`: `op(conn, clock)` returns a Status.
template <class Op>
CommandResult write_without_value(App& app, const std::string& space_id, Op op) {
  // The lambda has to spell out its CommandResult return type, because its two exits differ: an
  // error from `op`, passed on by QV_TRY, and the JSON null.
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_TRY(op(conn, clock));
    return Json(nullptr);
  });
}

// One of the three lists. Without `since` the whole list as ever; with
// it (the token of the list the caller holds, "" for none) the answer of
// the space's list memory, which may carry only what changed. The rows a
// change may touch are the cards its ops name.
CommandResult task_list(App& app, const std::string& space_id, const char* list,
                        const std::optional<std::string>& since, const ListReads<repo::TaskRow>& reads) {
  // This tests whether a token was given, not whether it has text: "" is a present value and takes
  // the list memory path, and only none falls through to the plain read.
  if (since) {
    // The item ids already name the touched cards, so the connection and the third argument stay
    // unused. They are in the signature because the topic list passes a callback of the same
    // shape, and that one needs both.
    auto named_cards = [](db::Connection&, const repo::ChangedItems& changes, const auto&) {
      return Result<std::vector<std::string>>(changes.item_ids);
    };
    // All three task lists pass the same ManagedState member, so `list` is what tells them apart
    // in this call. Untold fits the callback above, which reads item ids and no topic ids.
    return delta_list(app, space_id, list, &ManagedState::task_lists, *since, reads, repo::TopicOps::Untold,
                      named_cards);
  }
  // The plain path uses only the `whole` reader of `reads`; the other readers matter only to the
  // list memory.
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(std::vector<repo::TaskRow> rows, reads.whole(conn));
    return records::list_of(rows, records::task_item);
  });
}

// Each table bundles the whole-list read, the read of selected rows and the ordering for one list.
// The three entries must describe the same list in the same order, or a partial answer would
// disagree with a whole one.
const ListReads<repo::TaskRow> kLiveTasks{repo::list_tasks, repo::live_tasks_among, repo::before_in_live_tasks};
const ListReads<repo::TaskRow> kArchivedTasks{repo::archived_tasks, repo::archived_tasks_among,
                                              repo::before_in_task_books};
// Shares its ordering function with the archived list; the live list above has its own.
const ListReads<repo::TaskRow> kSealedTasks{repo::sealed_tasks, repo::sealed_tasks_among,
                                            repo::before_in_task_books};

}  // namespace

// --- The three lists. ---

CommandResult list_tasks(App& app, const std::string& space_id, const std::optional<std::string>& since) {
  // The name passed here matches the command's own name, as it does in the two sibling lists. Keep
  // it distinct for each list.
  return task_list(app, space_id, "list_tasks", since, kLiveTasks);
}

CommandResult list_archived_tasks(App& app, const std::string& space_id,
                                  const std::optional<std::string>& since) {
  return task_list(app, space_id, "list_archived_tasks", since, kArchivedTasks);
}

CommandResult list_sealed_tasks(App& app, const std::string& space_id,
                                const std::optional<std::string>& since) {
  return task_list(app, space_id, "list_sealed_tasks", since, kSealedTasks);
}

// --- Moves on the board (gated). ---

CommandResult update_task_status(App& app, const std::string& space_id, const std::string& id,
                                 const std::string& to) {
  // Unlike the plain writes, the core's result is returned as it is, with no mapping to null here.
  // The frame supplies `facts`, so this body has nothing to look up before the move.
  return in_gated_change(app, space_id, [&](auto& conn, auto& clock, const auto& facts) {
    return task::transition(conn, clock, id, to, facts);
  });
}

CommandResult reorder_task(App& app, const std::string& space_id, const std::string& id,
                           const std::string& from_status, const std::string& to_status,
                           const std::vector<std::string>& base_target_ids,
                           const std::vector<std::string>& ordered_ids) {
  // The two statuses have the same type, and so do the two id lists, so a swapped pair would still
  // compile. Keep the order: from before to, and the base list before the new order.
  return in_gated_change(app, space_id, [&](auto& conn, auto& clock, const auto& facts) {
    return task::reorder(conn, clock, id, from_status, to_status, base_target_ids, ordered_ids,
                         facts);
  });
}

CommandResult reorder_task_visible(App& app, const std::string& space_id, const std::string& id,
                                   const std::string& from_status, const std::string& to_status,
                                   const std::vector<std::string>& base_visible_ids,
                                   const std::vector<std::string>& visible_after) {
  // Same shape as reorder_task, but both lists hold the visible cards and go to a separate core
  // function. The two commands are not interchangeable, even though their signatures match.
  return in_gated_change(app, space_id, [&](auto& conn, auto& clock, const auto& facts) {
    return task::reorder_visible(conn, clock, id, from_status, to_status, base_visible_ids,
                                 visible_after, facts);
  });
}

// --- Recycle bin and sealed book. ---

CommandResult archive_task(App& app, const std::string& space_id, const std::string& id) {
  return write_without_value(app, space_id,
                             [&](auto& conn, auto& clock) { return task::archive(conn, clock, id); });
}

CommandResult restore_task(App& app, const std::string& space_id, const std::string& id) {
  return write_without_value(app, space_id,
                             [&](auto& conn, auto& clock) { return task::restore(conn, clock, id); });
}

CommandResult purge_task(App& app, const std::string& space_id, const std::string& id) {
  return write_without_value(app, space_id,
                             [&](auto& conn, auto& clock) { return task::purge(conn, clock, id); });
}

CommandResult purge_archived_tasks(App& app, const std::string& space_id) {
  // Written out instead of using write_without_value because the core yields a count. When that
  // count is zero the answer is the number 0, not null.
  return in_write_frame(app, space_id, [](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(uint64_t removed, task::purge_all(conn, clock));
    return Json(removed);
  });
}

CommandResult seal_task(App& app, const std::string& space_id, const std::string& id) {
  return write_without_value(app, space_id,
                             [&](auto& conn, auto& clock) { return task::seal(conn, clock, id); });
}

CommandResult seal_done_tasks(App& app, const std::string& space_id) {
  // As with purging the whole bin, the count from the core is the answer, so the page receives a
  // number here and null from seal_task.
  return in_write_frame(app, space_id, [](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(uint64_t sealed, task::seal_all(conn, clock));
    return Json(sealed);
  });
}

CommandResult unseal_task(App& app, const std::string& space_id, const std::string& id) {
  return write_without_value(app, space_id,
                             [&](auto& conn, auto& clock) { return task::unseal(conn, clock, id); });
}

// --- One card and its fields. ---

CommandResult create_task(App& app, const std::string& space_id, const std::string& title,
                          const std::optional<std::string>& due_on, std::optional<int64_t> priority,
                          const std::optional<std::string>& topic_id) {
  // A card composed for one space is not saved into another the user
  // switched to meanwhile; nothing is looked up before this check.
  QV_TRY(check_foreground(app, space_id));
  // The lambda captures by reference and passes views into the caller's strings. That holds
  // because the frame's result is returned from this call, while the arguments are still alive.
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string id,
              task::create(conn, clock, title, view_of(due_on), priority, view_of(topic_id)));
    // The new card's id is the answer, moved into the JSON value since the local string is not
    // used again.
    return Json(std::move(id));
  });
}

CommandResult rename_task(App& app, const std::string& space_id, const std::string& id,
                          const std::string& title) {
  return write_without_value(
      app, space_id, [&](auto& conn, auto& clock) { return task::rename(conn, clock, id, title); });
}

CommandResult set_task_due(App& app, const std::string& space_id, const std::string& id,
                           const std::optional<std::string>& due_on) {
  // `due_on` given as none reaches the core as none, and "" reaches it as an empty view; this body
  // does not judge either of them.
  return write_without_value(app, space_id, [&](auto& conn, auto& clock) {
    return task::set_due(conn, clock, id, view_of(due_on));
  });
}

CommandResult set_task_priority(App& app, const std::string& space_id, const std::string& id,
                                std::optional<int64_t> priority) {
  // The optional number needs no view and is passed through unchanged, so none and 0 stay
  // different values for the core.
  return write_without_value(app, space_id, [&](auto& conn, auto& clock) {
    return task::set_priority(conn, clock, id, priority);
  });
}

CommandResult add_task_topic(App& app, const std::string& space_id, const std::string& id,
                             const std::string& topic_id) {
  return write_without_value(app, space_id, [&](auto& conn, auto& clock) {
    return task::add_topic(conn, clock, id, topic_id);
  });
}

CommandResult add_task_topic_by_title(App& app, const std::string& space_id, const std::string& id,
                                      const std::string& title) {
  // Answers the topic id that the core returns, because the caller knows only the title.
  // add_task_topic answers null, as its caller supplied the id.
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string topic_id, task::add_topic_by_title(conn, clock, id, title));
    return Json(std::move(topic_id));
  });
}

CommandResult remove_task_topic(App& app, const std::string& space_id, const std::string& id,
                                const std::string& topic_id) {
  return write_without_value(app, space_id, [&](auto& conn, auto& clock) {
    return task::remove_topic(conn, clock, id, topic_id);
  });
}

}  // namespace quorvel::app_lib::task_cmd
