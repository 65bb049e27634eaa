// The shell's own commands: the pending deep link, hotkeys, the compositor question and the settings hand-off.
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

namespace quorvel::app_lib::shell_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult consume_deep_link(App& app);
CommandResult get_hotkeys(App& app);
CommandResult set_hotkey(App& app, const std::string& which, const std::string& accel);
CommandResult hotkey_conflicts(App& app);
CommandResult wm_composited(App& app);
CommandResult open_settings(App& app);
CommandResult take_open_settings(App& app);

}  // namespace quorvel::app_lib::shell_cmd
