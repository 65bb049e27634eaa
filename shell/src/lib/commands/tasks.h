// The task commands: the board lists, moving cards, the task fields and topics, the recycle bin and the sealed book.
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

namespace quorvel::app_lib::task_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

// `since`: none for the plain list; the held token ("" for none) for the
// answer that may carry only what changed (commands/list_memory.h).
CommandResult list_tasks(App& app, const std::string& space_id, const std::optional<std::string>& since);
CommandResult list_archived_tasks(App& app, const std::string& space_id, const std::optional<std::string>& since);
CommandResult update_task_status(App& app, const std::string& space_id, const std::string& id, const std::string& to);
CommandResult reorder_task(App& app, const std::string& space_id, const std::string& id, const std::string& from_status, const std::string& to_status, const std::vector<std::string>& base_target_ids, const std::vector<std::string>& ordered_ids);
CommandResult reorder_task_visible(App& app, const std::string& space_id, const std::string& id, const std::string& from_status, const std::string& to_status, const std::vector<std::string>& base_visible_ids, const std::vector<std::string>& visible_after);
CommandResult archive_task(App& app, const std::string& space_id, const std::string& id);
CommandResult restore_task(App& app, const std::string& space_id, const std::string& id);
CommandResult purge_task(App& app, const std::string& space_id, const std::string& id);
CommandResult purge_archived_tasks(App& app, const std::string& space_id);
CommandResult seal_task(App& app, const std::string& space_id, const std::string& id);
CommandResult seal_done_tasks(App& app, const std::string& space_id);
CommandResult unseal_task(App& app, const std::string& space_id, const std::string& id);
CommandResult list_sealed_tasks(App& app, const std::string& space_id, const std::optional<std::string>& since);
CommandResult create_task(App& app, const std::string& space_id, const std::string& title, const std::optional<std::string>& due_on, std::optional<int64_t> priority, const std::optional<std::string>& topic_id);
CommandResult rename_task(App& app, const std::string& space_id, const std::string& id, const std::string& title);
CommandResult set_task_due(App& app, const std::string& space_id, const std::string& id, const std::optional<std::string>& due_on);
CommandResult set_task_priority(App& app, const std::string& space_id, const std::string& id, std::optional<int64_t> priority);
CommandResult add_task_topic(App& app, const std::string& space_id, const std::string& id, const std::string& topic_id);
CommandResult add_task_topic_by_title(App& app, const std::string& space_id, const std::string& id, const std::string& title);
CommandResult remove_task_topic(App& app, const std::string& space_id, const std::string& id, const std::string& topic_id);

}  // namespace quorvel::app_lib::task_cmd
