/*
 * Backs the shell tests with an application without windows. The port of RecordingShell turns
 * requests to the shell into records under one mutex, and ShellApp runs set-up and commands on a
 * temporary directory. start moves the opened spaces' state into the App, and the helpers for the
 * main space read it from there, so start has to come first. call waits for a command's answer as
 * text, and call_ok parses that text or throws.
 */
#include "shell_fixture.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "setup/managed_state.h"

namespace quorvel::testing {

using app_lib::dispatch::Json;

// The callbacks capture this, so the recorder must outlive the port and stay at its address.
// ShellApp declares shell before app, which makes app go first on destruction.
app_lib::ShellPort RecordingShell::port() {
  return app_lib::ShellPort{
      .show_window =
          [this](std::string_view label) {
            std::lock_guard lock(mutex_);
            shown_.emplace_back(label);
          },
      .send_event =
          [this](std::optional<std::string_view> label, std::string_view name, std::string payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({label ? std::string(*label) : "*", std::string(name), std::move(payload)});
          },
      .wm_composited = [] { return false; },
      .register_hotkey =
          [this](const app_lib::hotkeys::Hotkey& hotkey) {
            std::lock_guard lock(mutex_);
            // A taken hotkey is refused before the record is touched. Registering one that is
            // already held succeeds without a second entry, so registered_ has no duplicates.
            if (std::ranges::find(taken_, hotkey) != taken_.end()) return false;
            if (std::ranges::find(registered_, hotkey) == registered_.end()) registered_.push_back(hotkey);
            return true;
          },
      .unregister_all_hotkeys =
          [this] {
            std::lock_guard lock(mutex_);
            registered_.clear();
            ++unregister_all_calls_;
          },
      .set_tray_hotkey_labels =
          [this](std::string_view capture, std::string_view notebook) {
            std::lock_guard lock(mutex_);
            tray_labels_.emplace_back(capture, notebook);
          },
      .open_local_dir =
          [this](const std::filesystem::path& dir) -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            opened_dirs_.push_back(dir.string());
            return std::nullopt;
          },
  };
}

std::vector<std::string> RecordingShell::opened_dirs() const {
  std::lock_guard lock(mutex_);
  return opened_dirs_;
}

std::vector<app_lib::hotkeys::Hotkey> RecordingShell::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

void RecordingShell::set_taken(std::vector<app_lib::hotkeys::Hotkey> taken) {
  std::lock_guard lock(mutex_);
  // Replaces the whole list but leaves registered_ alone: a hotkey registered earlier stays there
  // even if it is now taken.
  taken_ = std::move(taken);
}

int RecordingShell::unregister_all_calls() const {
  std::lock_guard lock(mutex_);
  return unregister_all_calls_;
}

std::vector<std::pair<std::string, std::string>> RecordingShell::tray_labels() const {
  std::lock_guard lock(mutex_);
  return tray_labels_;
}

std::vector<SentEvent> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SentEvent> RecordingShell::events_named(std::string_view name) const {
  std::vector<SentEvent> named;
  // events() returns a copy made under the lock, so moving out of its elements leaves the record
  // intact.
  for (SentEvent& event : events()) {
    if (event.name == name) named.push_back(std::move(event));
  }
  return named;
}

std::vector<std::string> RecordingShell::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

app_lib::setup::SetupPaths ShellApp::test_mode_paths() const {
  return app_lib::setup::SetupPaths{.test_db = dir.file("test.sqlite3"), .data_dir = {}, .config_dir = {}};
}

app_lib::setup::SetupPaths ShellApp::normal_paths() const {
  // The lambdas below capture these paths by value, so the result stays usable after this call.
  std::filesystem::path data = data_dir();
  std::filesystem::path config = dir.file("config");
  return app_lib::setup::SetupPaths{
      .test_db = std::nullopt,
      .data_dir = [data]() -> Result<std::filesystem::path> { return data; },
      .config_dir = [config]() -> Result<std::filesystem::path> { return config; },
  };
}

bool ShellApp::start(const app_lib::setup::SetupPaths& paths, std::vector<std::string> args) {
  app_lib::setup::OpenedSpaces opened = app_lib::setup::open_spaces(app, paths, args);
  app.state = std::move(opened.state);
  return opened.all_empty;
}

std::string ShellApp::call(std::string_view name, const Json& args) {
  std::promise<app_lib::dispatch::CommandResult> answered;
  auto answer = answered.get_future();
  // The callback refers to locals of this frame, so call must not return before the answer when
  // the command is handled. An unhandled name gets no wait, as the future might never be filled.
  bool handled = app_lib::dispatch::dispatch(app, name, args, [&](app_lib::dispatch::CommandResult result) {
    answered.set_value(std::move(result));
  });
  if (!handled) return "unhandled";
  app_lib::dispatch::CommandResult result = answer.get();
  return result.ok() ? result->dump() : "error: " + result.error().message;
}

Json ShellApp::call_ok(std::string_view name, const Json& args) {
  std::string answer = call(name, args);
  // A string result is dumped with a leading quotation mark, so no successful answer can begin
  // with "error: ".
  if (answer.starts_with("error: ") || answer == "unhandled") {
    throw std::runtime_error(std::string(name) + " failed: " + answer);
  }
  return Json::parse(answer);
}

std::shared_ptr<sync::supervisor::ActiveRuntime> ShellApp::main_runtime() {
  auto found = app.state->spaces->supervisor->get("main");
  if (!found.ok()) throw std::runtime_error(found.error().message);
  return *found;
}

Snapshot ShellApp::main_snapshot() {
  // Held until return, so the connection stays locked for reading while the snapshot is taken.
  auto lock = main_runtime()->read_lock();
  return snapshot(lock.conn);
}

void ShellApp::set_restart_reason(std::optional<std::string> reason) {
  auto slot = main_runtime()->restart;
  // The slot is shared with the running space, so its own mutex guards the write.
  std::lock_guard lock(slot->mutex);
  slot->value = std::move(reason);
}

}  // namespace quorvel::testing
