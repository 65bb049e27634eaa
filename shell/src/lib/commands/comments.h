// The comment commands: adding, removing, paging and counting an item's comments.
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

namespace quorvel::app_lib::comment_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult add_item_comment(App& app, const std::string& space_id, const std::string& item_id, const std::string& content);
CommandResult delete_item_comment(App& app, const std::string& space_id, const std::string& id);
CommandResult list_item_comments(App& app, const std::string& space_id, const std::string& item_id, const std::optional<CommentCursor>& cursor);
CommandResult item_comment_counts(App& app, const std::string& space_id);

}  // namespace quorvel::app_lib::comment_cmd
