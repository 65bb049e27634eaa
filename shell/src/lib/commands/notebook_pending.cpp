// Placeholder bodies of the notebook commands until they are written.
#include "commands/unavailable.h"
#include "commands/ideas.h"
#include "commands/topics.h"
#include "commands/columns.h"
#include "commands/tasks.h"
#include "commands/images.h"
#include "commands/comments.h"
namespace quorvel::app_lib::idea_cmd {
// The parameters have no names because the body reads none of them: app state stays as it was, and
// any strings, empty ones included, lead to the same call. The literal is the one input that tells
// this command's result from its neighbours', and it is typed by hand, so renaming the function
// means changing it as well.
CommandResult capture_note(App& , const std::string& , const std::string& ) { return not_in_this_version("capture_note"); }
// Only the command name is passed on, so the helper cannot tell which space was asked for.
CommandResult list_inbox(App& , const std::string& ) { return not_in_this_version("list_inbox"); }
CommandResult list_processed(App& , const std::string& ) { return not_in_this_version("list_processed"); }
CommandResult list_ideas(App& , const std::string& ) { return not_in_this_version("list_ideas"); }
// The parameter types are part of a function's identity in C++. Changing one here would define a
// separate overload and leave the one callers were compiled against without a body, which shows up
// only at link time.
CommandResult idea_stats(App& , const std::string& , const std::string& ) { return not_in_this_version("idea_stats"); }
CommandResult locate_item(App& , const std::string& , const std::string& ) { return not_in_this_version("locate_item"); }
// Nothing is read or stored in a KeptAnswerMemory by this body, so repeated calls do not build on
// one another.
CommandResult list_archived(App& , const std::string& ) { return not_in_this_version("list_archived"); }
CommandResult search_notes(App& , const std::string& , const std::string& ) { return not_in_this_version("search_notes"); }
// Nothing is deleted, and the id is not looked up, so an id that names no note gets the same
// result as one that does.
CommandResult delete_note(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_note"); }
CommandResult archive_note(App& , const std::string& , const std::string& ) { return not_in_this_version("archive_note"); }
CommandResult restore_note(App& , const std::string& , const std::string& ) { return not_in_this_version("restore_note"); }
CommandResult purge_note(App& , const std::string& , const std::string& ) { return not_in_this_version("purge_note"); }
// No item is visited, so the result is the same for an empty bin and a full one.
CommandResult purge_archived(App& , const std::string& ) { return not_in_this_version("purge_archived"); }
// The three strings share a type, so the compiler will not notice two of them swapped. A body that
// reads them has to take their order from the declaration, since no names are given here.
CommandResult edit_note(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("edit_note"); }
CommandResult list_note_history(App& , const std::string& , const std::string& ) { return not_in_this_version("list_note_history"); }
// Neither a task nor a change to the note comes out of this call, so calling it twice leaves the
// same state as calling it once.
CommandResult promote_note_to_task(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("promote_note_to_task"); }
CommandResult revert_task_to_inbox(App& , const std::string& , const std::string& ) { return not_in_this_version("revert_task_to_inbox"); }
}
namespace quorvel::app_lib::topic_cmd {
// The body goes through no ListMemory, so no token is drawn and no list is kept for a later delta.
CommandResult list_topic_tree(App& , const std::string& ) { return not_in_this_version("list_topic_tree"); }
CommandResult list_topics(App& , const std::string& ) { return not_in_this_version("list_topics"); }
CommandResult list_topics_full(App& , const std::string& ) { return not_in_this_version("list_topics_full"); }
CommandResult create_topic(App& , const std::string& , const std::string& ) { return not_in_this_version("create_topic"); }
CommandResult update_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("update_topic"); }
// A missing colour and a given one are not told apart: std::nullopt and a string both end in the
// same call.
CommandResult set_topic_color(App& , const std::string& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("set_topic_color"); }
// The two optionals may both be set, both be empty or differ; no combination is checked or
// rejected here.
CommandResult reorder_topic(App& , const std::string& , const std::string& , const std::optional<std::string>& , const std::optional<std::string>& ) { return not_in_this_version("reorder_topic"); }
CommandResult set_topic_kind(App& , const std::string& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("set_topic_kind"); }
CommandResult delete_topic(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_topic"); }
// A definition of this function elsewhere must replace this one, not join it: two non-inline
// definitions with the same signature break the one definition rule and normally fail at link.
CommandResult file_note_to_topic(App& , const std::string& , const std::string& , const std::optional<std::string>& , const std::optional<std::string>& ) { return not_in_this_version("file_note_to_topic"); }
CommandResult remove_note_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("remove_note_topic"); }
// The vector is taken by reference and never walked, so an empty list, repeated ids, or an id
// equal to one of the other strings passes without a check.
CommandResult merge_topics(App& , const std::string& , const std::vector<std::string>& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("merge_topics"); }
}
namespace quorvel::app_lib::column_cmd {
// As with the bin, no kept answer is consulted or renewed here, so answers_kept_for_tests does not
// move because of this call.
CommandResult list_board_columns(App& , const std::string& ) { return not_in_this_version("list_board_columns"); }
CommandResult create_board_column(App& , const std::string& , const std::string& ) { return not_in_this_version("create_board_column"); }
CommandResult rename_board_column(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("rename_board_column"); }
CommandResult reorder_board_column(App& , const std::string& , const std::string& , const std::optional<std::string>& , const std::optional<std::string>& ) { return not_in_this_version("reorder_board_column"); }
CommandResult delete_board_column(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_board_column"); }
// The outcome is a CommandResult like the others', not a plain yes or no, so a caller has to
// examine it as a result before acting on it.
CommandResult board_column_gate(App& , const std::string& ) { return not_in_this_version("board_column_gate"); }
}
namespace quorvel::app_lib::task_cmd {
// No rows are read and no ListMemory answers, so this call leaves any token a view already holds
// as it was.
CommandResult list_tasks(App& , const std::string& ) { return not_in_this_version("list_tasks"); }
CommandResult list_archived_tasks(App& , const std::string& ) { return not_in_this_version("list_archived_tasks"); }
CommandResult update_task_status(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("update_task_status"); }
// The parameter list matches that of reorder_task_visible type for type, so the compiler accepts
// one called in place of the other; only the function name and its literal keep them apart.
CommandResult reorder_task(App& , const std::string& , const std::string& , const std::string& , const std::string& , const std::vector<std::string>& , const std::vector<std::string>& ) { return not_in_this_version("reorder_task"); }
// Neither vector is compared with the other or with the board, so lists of different lengths or
// with ids in common are accepted alike.
CommandResult reorder_task_visible(App& , const std::string& , const std::string& , const std::string& , const std::string& , const std::vector<std::string>& , const std::vector<std::string>& ) { return not_in_this_version("reorder_task_visible"); }
CommandResult archive_task(App& , const std::string& , const std::string& ) { return not_in_this_version("archive_task"); }
CommandResult restore_task(App& , const std::string& , const std::string& ) { return not_in_this_version("restore_task"); }
CommandResult purge_task(App& , const std::string& , const std::string& ) { return not_in_this_version("purge_task"); }
CommandResult purge_archived_tasks(App& , const std::string& ) { return not_in_this_version("purge_archived_tasks"); }
CommandResult seal_task(App& , const std::string& , const std::string& ) { return not_in_this_version("seal_task"); }
// With no task id to take, the body also looks at no task: none done or many done gives the same
// result.
CommandResult seal_done_tasks(App& , const std::string& ) { return not_in_this_version("seal_done_tasks"); }
CommandResult unseal_task(App& , const std::string& , const std::string& ) { return not_in_this_version("unseal_task"); }
CommandResult list_sealed_tasks(App& , const std::string& ) { return not_in_this_version("list_sealed_tasks"); }
// The number is an optional passed by value while the strings come by const reference; both kinds
// may be empty, and no default is filled in for either.
CommandResult create_task(App& , const std::string& , const std::string& , const std::optional<std::string>& , std::optional<int64_t> , const std::optional<std::string>& ) { return not_in_this_version("create_task"); }
CommandResult rename_task(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("rename_task"); }
// The date text is not parsed, so a malformed string and std::nullopt are treated alike.
CommandResult set_task_due(App& , const std::string& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("set_task_due"); }
// No range is applied: std::nullopt, 0 and -1 all give the same result.
CommandResult set_task_priority(App& , const std::string& , const std::string& , std::optional<int64_t> ) { return not_in_this_version("set_task_priority"); }
CommandResult add_task_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_task_topic"); }
// The last string is not matched against any topic, so no topic is found or created by this call.
CommandResult add_task_topic_by_title(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_task_topic_by_title"); }
CommandResult remove_task_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("remove_task_topic"); }
}
namespace quorvel::app_lib::image_cmd {
// The strings are neither decoded nor measured, so their size and content make no difference to
// the result.
CommandResult add_item_image(App& , const std::string& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_item_image"); }
CommandResult list_item_images(App& , const std::string& , const std::string& ) { return not_in_this_version("list_item_images"); }
CommandResult get_item_image(App& , const std::string& , const std::string& ) { return not_in_this_version("get_item_image"); }
CommandResult get_item_thumb(App& , const std::string& , const std::string& ) { return not_in_this_version("get_item_thumb"); }
// Nothing is stored, so a get_item_thumb call made afterwards answers just as it did before.
CommandResult put_item_thumb(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("put_item_thumb"); }
CommandResult delete_item_image(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_item_image"); }
}
namespace quorvel::app_lib::comment_cmd {
CommandResult add_item_comment(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_item_comment"); }
CommandResult delete_item_comment(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_item_comment"); }
// The cursor is not looked into, so a first page (std::nullopt) and a later one get the same
// result, and a caller must not loop on it expecting the pages to run out.
CommandResult list_item_comments(App& , const std::string& , const std::string& , const std::optional<CommentCursor>& ) { return not_in_this_version("list_item_comments"); }
// The one string is all that narrows the request; no item ids are taken, and no counts are worked
// out here.
CommandResult item_comment_counts(App& , const std::string& ) { return not_in_this_version("item_comment_counts"); }
}
