// An application without windows for the shell's tests: a run time, a
// shell port that records every event and window request, and the set-up
// run on a temporary directory, in test mode (one main database) or in
// normal mode (a data and a config directory of the test's own).
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "dispatch/dispatcher.h"
#include "hotkeys/hotkey.h"
#include "setup/open_spaces.h"
#include "support/temp_dir.h"
#include "support/test_space.h"
#include "sync/supervisor/active_runtime.h"

namespace quorvel::app_lib::hotkeys {
// Failing expectations name the hotkey ("Cmd+Alt KeyN"), not its bytes.
inline void PrintTo(const Hotkey& h, std::ostream* os) {
  const char* names[] = {"Cmd", "Alt", "Ctrl", "Shift"};
  for (int bit = 0; bit < 4; ++bit) {
    if ((h.modifiers & (1 << bit)) != 0) *os << names[bit] << "+";
  }
  *os << h.key;
}
}  // namespace quorvel::app_lib::hotkeys

namespace quorvel::testing {

struct SentEvent {
  std::string target;  // a window label, or "*" for both
  std::string name;
  std::string payload;
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
  friend void PrintTo(const SentEvent& e, std::ostream* os) {
    *os << e.target << " " << e.name << " " << e.payload;
  }
};

class RecordingShell {
 public:
  app_lib::ShellPort port();
  std::vector<SentEvent> events() const;
  // The events of that name only, in the order sent.
  std::vector<SentEvent> events_named(std::string_view name) const;
  std::vector<std::string> shown() const;

  // The shortcut service: what is registered now, in the order registered.
  std::vector<app_lib::hotkeys::Hotkey> registered() const;
  // Hotkeys "another program holds": registering one of them fails.
  void set_taken(std::vector<app_lib::hotkeys::Hotkey> taken);
  int unregister_all_calls() const;
  // Every relabelling of the tray, (capture text, notebook text).
  std::vector<std::pair<std::string, std::string>> tray_labels() const;
  // Every directory the file manager was asked to open, in order.
  std::vector<std::string> opened_dirs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
  std::vector<std::string> shown_;
  std::vector<app_lib::hotkeys::Hotkey> registered_;
  std::vector<app_lib::hotkeys::Hotkey> taken_;
  int unregister_all_calls_ = 0;
  std::vector<std::pair<std::string, std::string>> tray_labels_;
  std::vector<std::string> opened_dirs_;
};

struct ShellApp {
  TempDir dir;
  RecordingShell shell;
  app_lib::Runtime runtime;
  app_lib::App app{shell.port(), runtime};

  // Paths for the test-mode set-up: the main database "test.sqlite3".
  app_lib::setup::SetupPaths test_mode_paths() const;
  // Paths for the normal set-up: "data" and "config" under the directory.
  app_lib::setup::SetupPaths normal_paths() const;
  std::filesystem::path data_dir() const { return dir.file("data"); }

  // Runs the set-up and keeps its state in the application; true when no
  // live space holds an item.
  bool start(const app_lib::setup::SetupPaths& paths, std::vector<std::string> args = {"quorvel"});

  // Runs a command to its answer (task commands too): the JSON text of the
  // result, or the error text prefixed "error: ".
  std::string call(std::string_view name, const app_lib::dispatch::Json& args = {});
  app_lib::dispatch::Json call_ok(std::string_view name, const app_lib::dispatch::Json& args = {});

  // The running main space; throws when it isn't running.
  std::shared_ptr<sync::supervisor::ActiveRuntime> main_runtime();
  // Every row of the main space, op log and clock watermark included.
  Snapshot main_snapshot();
  // Makes the main space wait for a restart (or no longer, with nullopt).
  void set_restart_reason(std::optional<std::string> reason);
};

// Waits until `done` holds, for at most 20 s.
template <class F>
bool soon(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::testing
