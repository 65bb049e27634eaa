// The topic commands: the topic lists and trees, creating, renaming, colouring, typing, ordering, deleting and merging topics, and filing ideas under them.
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

namespace quorvel::app_lib::topic_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult list_topic_tree(App& app, const std::string& space_id);
CommandResult list_topics(App& app, const std::string& space_id);
CommandResult list_topics_full(App& app, const std::string& space_id, const std::optional<std::string>& since);
CommandResult create_topic(App& app, const std::string& space_id, const std::string& title);
CommandResult update_topic(App& app, const std::string& space_id, const std::string& id, const std::string& title);
CommandResult set_topic_color(App& app, const std::string& space_id, const std::string& id, const std::optional<std::string>& color);
CommandResult reorder_topic(App& app, const std::string& space_id, const std::string& id, const std::optional<std::string>& prev_id, const std::optional<std::string>& next_id);
CommandResult set_topic_kind(App& app, const std::string& space_id, const std::string& id, const std::optional<std::string>& kind);
CommandResult delete_topic(App& app, const std::string& space_id, const std::string& id);
CommandResult file_note_to_topic(App& app, const std::string& space_id, const std::string& id, const std::optional<std::string>& topic_id, const std::optional<std::string>& new_title);
CommandResult remove_note_topic(App& app, const std::string& space_id, const std::string& id, const std::string& topic_id);
CommandResult merge_topics(App& app, const std::string& space_id, const std::vector<std::string>& source_ids, const std::string& target_id, const std::optional<std::string>& new_title);

}  // namespace quorvel::app_lib::topic_cmd
