// The application as the commands see it: the shell's port, the shared run
// time, the two pieces of state that exist from the first moment
// (HotkeyConflicts, PendingOpenSettings) and the state the set-up puts in
// once, before the first command is served.
//
// Thread safety: `state` is written once on the main thread before any
// command runs and never replaced; every value inside it guards itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "guarded.h"
#include "runtime.h"
#include "shell_port.h"

namespace quorvel::app_lib {

struct ManagedState;  // setup/managed_state.h

struct App {
  ShellPort shell;
  Runtime& runtime;

  // The accelerators whose registration failed at start.
  Guarded<std::vector<std::string>> hotkey_conflicts{};
  // Set by "open_settings", taken by "take_open_settings".
  std::atomic<bool> pending_open_settings{false};

  // Put in by the set-up; commands reach it through `managed`.
  std::unique_ptr<ManagedState> state;
  // The automatic-backup timer, started after the set-up (none in test
  // mode). Declared after `state`, so it is stopped and joined before the
  // state it uses goes away.
  std::jthread auto_backup_timer;

  App(ShellPort port, Runtime& rt);
  ~App();
};

// The set-up's state for a command, or the refusal a command gets when it
// is served before the set-up has run (the start-up rules that out).
Result<ManagedState*> managed(App& app, std::string_view command, std::string_view field);

}  // namespace quorvel::app_lib
