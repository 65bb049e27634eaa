// The board column commands: the column list with card counts, custom columns (create, rename, reorder, delete) and the gate that says whether custom columns may change.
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

namespace quorvel::app_lib::column_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult list_board_columns(App& app, const std::string& space_id);
CommandResult create_board_column(App& app, const std::string& space_id, const std::string& title);
CommandResult rename_board_column(App& app, const std::string& space_id, const std::string& id, const std::string& title);
CommandResult reorder_board_column(App& app, const std::string& space_id, const std::string& id, const std::optional<std::string>& prev_id, const std::optional<std::string>& next_id);
CommandResult delete_board_column(App& app, const std::string& space_id, const std::string& id);
CommandResult board_column_gate(App& app, const std::string& space_id);

}  // namespace quorvel::app_lib::column_cmd
