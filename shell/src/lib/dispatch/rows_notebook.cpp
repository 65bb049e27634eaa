// The command table rows of one area. Each entry reads the command's
// arguments in the table's order, stopping at the first that fails, and
// only then calls the body.
#include <utility>

#include "dispatch/command.h"
#include "commands/ideas.h"
#include "commands/topics.h"
#include "commands/columns.h"
#include "commands/tasks.h"
#include "commands/images.h"
#include "commands/comments.h"
#include "commands/change_stamp.h"

namespace quorvel::app_lib::dispatch {

// First part in table()'s joining order, so these rows also lead all_commands(). They are all Main
// rows: the reply is given before `dispatch` returns, and a slow body holds up the main thread for
// as long as it runs.
std::span<const CommandRow> notebook_rows() {
  // Each row gives three values and leaves task at its nullptr default, which is what table()
  // checks for in a Main row. The lambdas capture nothing, and must not, because only then do they
  // convert to the plain function pointer MainEntry.
  static const CommandRow rows[] = {
    // ideas
    {"capture_note", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      // Every entry in this array reads spaceId first, so a call with several bad arguments is
      // answered with the error about spaceId. The quoted key is what the page sends; the local's
      // name can change freely, the key only together with the page.
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto content, a.text("content"));
      // Both values come from the same reader and so have the same type. Swapping them here would
      // compile and hand the body the content as the space, so the order has to be checked by eye
      // against the body's declaration.
      return idea_cmd::capture_note(app, space_id, content);
    }},
    {"list_inbox", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return idea_cmd::list_inbox(app, space_id);
    }},
    {"list_processed", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return idea_cmd::list_processed(app, space_id);
    }},
    {"list_ideas", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // Read as optional text and passed on as the read yields it, so what a call without since
      // means is decided in the body. list_topics_full, list_tasks, list_archived_tasks and
      // list_sealed_tasks treat the same key in the same way.
      QV_ASSIGN(auto since, a.optional_text("since"));
      return idea_cmd::list_ideas(app, space_id, since);
    }},
    {"idea_stats", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // Required, unlike since in list_ideas. It is plain text at this level: the entry does not
      // check that it is a date or that it falls on the first day of a week.
      QV_ASSIGN(auto week_start, a.text("weekStart"));
      return idea_cmd::idea_stats(app, space_id, week_start);
    }},
    {"locate_item", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // The key is itemId here, while the note commands below use id. A page that moves from one
      // to the other has to rename the key as well as the command.
      QV_ASSIGN(auto item_id, a.text("itemId"));
      return idea_cmd::locate_item(app, space_id, item_id);
    }},
    {"list_archived", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return idea_cmd::list_archived(app, space_id);
    }},
    {"search_notes", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // The query goes on as typed, neither trimmed nor tested for being empty, so an empty search
      // is the body's case to settle.
      QV_ASSIGN(auto query, a.text("query"));
      return idea_cmd::search_notes(app, space_id, query);
    }},
    {"delete_note", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // delete_note, archive_note, restore_note and purge_note read the same two arguments and
      // differ only in the body they call. When a row is copied, table() notices a name left
      // unchanged, but nothing notices a body left unchanged.
      QV_ASSIGN(auto id, a.text("id"));
      return idea_cmd::delete_note(app, space_id, id);
    }},
    {"archive_note", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return idea_cmd::archive_note(app, space_id, id);
    }},
    {"restore_note", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return idea_cmd::restore_note(app, space_id, id);
    }},
    {"purge_note", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return idea_cmd::purge_note(app, space_id, id);
    }},
    {"purge_archived", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // No note id is read, so the page cannot narrow this call to one note; purge_note is the
      // command for that.
      return idea_cmd::purge_archived(app, space_id);
    }},
    {"edit_note", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto content, a.text("content"));
      // Three texts in a row, with content last. capture_note has no id and passes content right
      // after the space, so a call copied from there needs the id put in between.
      return idea_cmd::edit_note(app, space_id, id, content);
    }},
    {"list_note_history", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return idea_cmd::list_note_history(app, space_id, id);
    }},
    {"promote_note_to_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // Required, so the page has to supply the title of the task; the entry derives none from the
      // note's content.
      QV_ASSIGN(auto title, a.text("title"));
      return idea_cmd::promote_note_to_task(app, space_id, id, title);
    }},
    {"revert_task_to_inbox", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // Although it acts on a task, the body is in idea_cmd beside promote_note_to_task and not in
      // task_cmd, so a change to one direction can be checked against the other in the same place.
      return idea_cmd::revert_task_to_inbox(app, space_id, id);
    }},
    // topics
    {"list_topic_tree", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return topic_cmd::list_topic_tree(app, space_id);
    }},
    {"list_topics", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return topic_cmd::list_topics(app, space_id);
    }},
    {"list_topics_full", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // Of the three commands that list topics, only this one takes since; list_topic_tree and
      // list_topics are given the space alone.
      QV_ASSIGN(auto since, a.optional_text("since"));
      return topic_cmd::list_topics_full(app, space_id, since);
    }},
    {"create_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto title, a.text("title"));
      return topic_cmd::create_topic(app, space_id, title);
    }},
    {"update_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto title, a.text("title"));
      // Only the title travels here. Color, kind and position have commands of their own, so a
      // page that changes several of them makes several calls, and one may fail after another has
      // succeeded.
      return topic_cmd::update_topic(app, space_id, id, title);
    }},
    {"set_topic_color", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // A call without a color still reaches the body, which decides what that means; the entry
      // does not turn it into a default color.
      QV_ASSIGN(auto color, a.optional_text("color"));
      return topic_cmd::set_topic_color(app, space_id, id, color);
    }},
    {"reorder_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto prev_id, a.optional_text("prevId"));
      QV_ASSIGN(auto next_id, a.optional_text("nextId"));
      // Moving T between P and N arrives as id "T", prevId "P", nextId "N" and is passed on in
      // that order. Both neighbours have the same type, so swapping them would compile. The entry
      // does not require either of them, which leaves the ends of the list, and a call naming no
      // neighbour, to the body.
      return topic_cmd::reorder_topic(app, space_id, id, prev_id, next_id);
    }},
    {"set_topic_kind", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // The kind is free text here and is not compared with a list of known kinds, so a new kind
      // needs no change to this row.
      QV_ASSIGN(auto kind, a.optional_text("kind"));
      return topic_cmd::set_topic_kind(app, space_id, id, kind);
    }},
    {"delete_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return topic_cmd::delete_topic(app, space_id, id);
    }},
    {"file_note_to_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // Neither topicId nor newTitle is required, and the entry does not check that exactly one is
      // given. A call with both, or with none, therefore reaches the body, which has to settle it.
      QV_ASSIGN(auto topic_id, a.optional_text("topicId"));
      QV_ASSIGN(auto new_title, a.optional_text("newTitle"));
      return topic_cmd::file_note_to_topic(app, space_id, id, topic_id, new_title);
    }},
    {"remove_note_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // Required here, where file_note_to_topic takes the same key as optional: a removal has to
      // name its topic.
      QV_ASSIGN(auto topic_id, a.text("topicId"));
      return topic_cmd::remove_note_topic(app, space_id, id, topic_id);
    }},
    {"merge_topics", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // With sourceIds ["a", "b"] and targetId "c", the body gets the whole list first and "c"
      // after it. The entry does not look for an empty list, repeated ids or a target that is also
      // among the sources.
      QV_ASSIGN(auto source_ids, a.texts("sourceIds"));
      QV_ASSIGN(auto target_id, a.text("targetId"));
      QV_ASSIGN(auto new_title, a.optional_text("newTitle"));
      return topic_cmd::merge_topics(app, space_id, source_ids, target_id, new_title);
    }},
    // columns
    {"list_board_columns", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return column_cmd::list_board_columns(app, space_id);
    }},
    {"create_board_column", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto title, a.text("title"));
      // The page sends no position for the new column, so placing it is up to the body;
      // reorder_board_column moves it afterwards.
      return column_cmd::create_board_column(app, space_id, title);
    }},
    {"rename_board_column", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto title, a.text("title"));
      return column_cmd::rename_board_column(app, space_id, id, title);
    }},
    {"reorder_board_column", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // Same neighbour scheme as reorder_topic: prevId before nextId, both optional and of one
      // type.
      QV_ASSIGN(auto prev_id, a.optional_text("prevId"));
      QV_ASSIGN(auto next_id, a.optional_text("nextId"));
      return column_cmd::reorder_board_column(app, space_id, id, prev_id, next_id);
    }},
    {"delete_board_column", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // No second column id is read, so the page cannot say here where the contents of the deleted
      // column should go.
      QV_ASSIGN(auto id, a.text("id"));
      return column_cmd::delete_board_column(app, space_id, id);
    }},
    {"board_column_gate", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return column_cmd::board_column_gate(app, space_id);
    }},
    // tasks
    {"list_tasks", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto since, a.optional_text("since"));
      return task_cmd::list_tasks(app, space_id, since);
    }},
    {"list_archived_tasks", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto since, a.optional_text("since"));
      return task_cmd::list_archived_tasks(app, space_id, since);
    }},
    {"update_task_status", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      // The status is not compared with the board's columns here; an unknown one gets as far as
      // the body.
      QV_ASSIGN(auto to, a.text("to"));
      return task_cmd::update_task_status(app, space_id, id, to);
    }},
    {"reorder_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto from_status, a.text("fromStatus"));
      QV_ASSIGN(auto to_status, a.text("toStatus"));
      QV_ASSIGN(auto base_target_ids, a.texts("baseTargetIds"));
      QV_ASSIGN(auto ordered_ids, a.texts("orderedIds"));
      // Two pairs of like-typed values stand side by side: the statuses, then the lists. With
      // fromStatus "x" and toStatus "y", the body gets "x" as its fourth argument and "y" as its
      // fifth. A swap inside either pair would compile, so compare this call with the declaration
      // whenever one side changes.
      return task_cmd::reorder_task(app, space_id, id, from_status, to_status, base_target_ids, ordered_ids);
    }},
    {"reorder_task_visible", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto from_status, a.text("fromStatus"));
      QV_ASSIGN(auto to_status, a.text("toStatus"));
      // The two lists have other keys than in reorder_task, where they are baseTargetIds and
      // orderedIds. Switching a page between the two commands means renaming both keys, not only
      // the command.
      QV_ASSIGN(auto base_visible_ids, a.texts("baseVisibleIds"));
      QV_ASSIGN(auto visible_after, a.texts("visibleAfter"));
      return task_cmd::reorder_task_visible(app, space_id, id, from_status, to_status, base_visible_ids, visible_after);
    }},
    {"archive_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return task_cmd::archive_task(app, space_id, id);
    }},
    {"restore_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return task_cmd::restore_task(app, space_id, id);
    }},
    {"purge_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return task_cmd::purge_task(app, space_id, id);
    }},
    {"purge_archived_tasks", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // Separate from purge_archived, whose body is in idea_cmd. The two names are close and the
      // arguments identical, so a mix-up shows neither in compiling nor in the table's check.
      return task_cmd::purge_archived_tasks(app, space_id);
    }},
    {"seal_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return task_cmd::seal_task(app, space_id, id);
    }},
    {"seal_done_tasks", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // Sealing can be asked for by task, through seal_task, or by space, as here. This table
      // offers unsealing by single task only, so undoing a whole batch takes one unseal_task call
      // for each task.
      return task_cmd::seal_done_tasks(app, space_id);
    }},
    {"unseal_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      return task_cmd::unseal_task(app, space_id, id);
    }},
    {"list_sealed_tasks", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto since, a.optional_text("since"));
      return task_cmd::list_sealed_tasks(app, space_id, since);
    }},
    {"create_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto title, a.text("title"));
      QV_ASSIGN(auto due_on, a.optional_text("dueOn"));
      // Read as a number, not as text, but not held to a range here; set_task_priority reads it in
      // the same way. A new limit on priorities therefore has to be set where both commands meet
      // it.
      QV_ASSIGN(auto priority, a.optional_int("priority"));
      // At most one topic can be named at creation. Further ones need add_task_topic or
      // add_task_topic_by_title once the task has an id.
      QV_ASSIGN(auto topic_id, a.optional_text("topicId"));
      return task_cmd::create_task(app, space_id, title, due_on, priority, topic_id);
    }},
    {"rename_task", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto title, a.text("title"));
      return task_cmd::rename_task(app, space_id, id, title);
    }},
    {"set_task_due", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto due_on, a.optional_text("dueOn"));
      // A call without dueOn is passed on and not refused, so the body has to handle a task being
      // given no due date.
      return task_cmd::set_task_due(app, space_id, id, due_on);
    }},
    {"set_task_priority", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto priority, a.optional_int("priority"));
      return task_cmd::set_task_priority(app, space_id, id, priority);
    }},
    {"add_task_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto topic_id, a.text("topicId"));
      return task_cmd::add_task_topic(app, space_id, id, topic_id);
    }},
    {"add_task_topic_by_title", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto title, a.text("title"));
      // The title takes the place that the topic's id has in add_task_topic. Both are plain text,
      // so a title sent to the other command passes the reads, and only the body can tell that it
      // is no id.
      return task_cmd::add_task_topic_by_title(app, space_id, id, title);
    }},
    {"remove_task_topic", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto id, a.text("id"));
      QV_ASSIGN(auto topic_id, a.text("topicId"));
      return task_cmd::remove_task_topic(app, space_id, id, topic_id);
    }},
    // images
    {"add_item_image", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto item_id, a.text("itemId"));
      QV_ASSIGN(auto mime, a.text("mime"));
      // The image travels as text inside the JSON arguments and is handed on without being decoded
      // or measured. Nor is it compared with mime, so a mismatch of the two passes this entry. As
      // a Main row, the call occupies the main thread for the whole body, however large the image.
      QV_ASSIGN(auto data_b64, a.text("dataB64"));
      return image_cmd::add_item_image(app, space_id, item_id, mime, data_b64);
    }},
    {"list_item_images", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto item_id, a.text("itemId"));
      return image_cmd::list_item_images(app, space_id, item_id);
    }},
    {"get_item_image", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // From here to the end of the image rows an image is addressed by imageId and the space; the
      // item it belongs to is not sent. Only add_item_image and list_item_images read itemId.
      QV_ASSIGN(auto image_id, a.text("imageId"));
      return image_cmd::get_item_image(app, space_id, image_id);
    }},
    {"get_item_thumb", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto image_id, a.text("imageId"));
      return image_cmd::get_item_thumb(app, space_id, image_id);
    }},
    {"put_item_thumb", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto image_id, a.text("imageId"));
      // No mime is read with a thumbnail, unlike in add_item_image, so the body has to know or
      // find out the format by itself.
      QV_ASSIGN(auto data_b64, a.text("dataB64"));
      return image_cmd::put_item_thumb(app, space_id, image_id, data_b64);
    }},
    {"delete_item_image", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto image_id, a.text("imageId"));
      return image_cmd::delete_item_image(app, space_id, image_id);
    }},
    // comments
    {"add_item_comment", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto item_id, a.text("itemId"));
      QV_ASSIGN(auto content, a.text("content"));
      return comment_cmd::add_item_comment(app, space_id, item_id, content);
    }},
    {"delete_item_comment", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // The key for the comment is plain id, while the two neighbouring commands send itemId for
      // the item that carries the comments.
      QV_ASSIGN(auto id, a.text("id"));
      return comment_cmd::delete_item_comment(app, space_id, id);
    }},
    {"list_item_comments", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto item_id, a.text("itemId"));
      // The cursor has a reader of its own instead of coming in as text. If its form changes, that
      // reader and list_item_comments have to change together, while this row stays as it is.
      QV_ASSIGN(auto cursor, a.optional_cursor("cursor"));
      return comment_cmd::list_item_comments(app, space_id, item_id, cursor);
    }},
    {"item_comment_counts", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // No item id is read: one call asks about the whole space, which spares a page from calling
      // list_item_comments for each item just to count.
      return comment_cmd::item_comment_counts(app, space_id);
    }},
    // views
    {"change_stamp", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return stamp_cmd::change_stamp(app, space_id);
    }},
  };
  // The span takes its length from the array, so adding or removing a row needs no count to be
  // updated.
  return rows;
}

}  // namespace quorvel::app_lib::dispatch
