// The idea commands: capture, the idea lists, counts, search, locate, edit, trash, restore, purge, delete, and turning ideas into tasks and back.
//
// Each body takes the arguments the dispatcher read, in the command table's
// order, and answers the JSON result or the complete error sentence. Bodies
// of main-thread commands run on the main thread; the others on the shared
// run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.h"

namespace quorvel::app_lib::idea_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult capture_note(App& app, const std::string& space_id, const std::string& content);
CommandResult list_inbox(App& app, const std::string& space_id);
CommandResult list_processed(App& app, const std::string& space_id);
// `since`: none for the plain list; the held token ("" for none) for the
// answer that may carry only what changed (commands/list_memory.h).
CommandResult list_ideas(App& app, const std::string& space_id, const std::optional<std::string>& since);
CommandResult idea_stats(App& app, const std::string& space_id, const std::string& week_start);
CommandResult locate_item(App& app, const std::string& space_id, const std::string& item_id);
CommandResult list_archived(App& app, const std::string& space_id);
CommandResult search_notes(App& app, const std::string& space_id, const std::string& query);
CommandResult delete_note(App& app, const std::string& space_id, const std::string& id);
CommandResult archive_note(App& app, const std::string& space_id, const std::string& id);
CommandResult restore_note(App& app, const std::string& space_id, const std::string& id);
CommandResult purge_note(App& app, const std::string& space_id, const std::string& id);
CommandResult purge_archived(App& app, const std::string& space_id);
CommandResult edit_note(App& app, const std::string& space_id, const std::string& id, const std::string& content);
CommandResult list_note_history(App& app, const std::string& space_id, const std::string& id);
CommandResult promote_note_to_task(App& app, const std::string& space_id, const std::string& id, const std::string& title);
CommandResult revert_task_to_inbox(App& app, const std::string& space_id, const std::string& id);

}  // namespace quorvel::app_lib::idea_cmd
