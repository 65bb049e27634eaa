// What the commands and the background tasks need of the desktop shell,
// as plain functions the Qt layer fills in: bring a window forward, send an
// event to the pages, and the few questions only the windowing system can
// answer. Keeps every rule of the command layer free of Qt, so it is tested
// without a display.
//
// Every function may be called from any thread; the Qt layer hands the work
// to its main thread when it needs to.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hotkeys/hotkey.h"

namespace quorvel::app_lib {

struct ShellPort {
  // Shows, unminimizes and focuses the window of that label.
  std::function<void(std::string_view label)> show_window;
  // Sends the event with its payload (a JSON text) to the page of one
  // window, or to both when no label is given. A window that doesn't exist
  // is skipped without a word.
  std::function<void(std::optional<std::string_view> label, std::string_view event,
                     std::string payload_json)>
      send_event;
  // Whether a compositing manager runs (translucent windows are drawn as such).
  std::function<bool()> wm_composited;

  // The global-shortcut service. Registering answers false when the system
  // refuses the combination (another program holds it, or the session has
  // no way to grab keys); dropping takes every hotkey of this program.
  std::function<bool(const hotkeys::Hotkey&)> register_hotkey;
  std::function<void()> unregister_all_hotkeys;
  // Relabels the tray's "show" and "notebook" items with these accelerator
  // texts; does nothing while there is no tray.
  std::function<void(std::string_view capture_accel, std::string_view notebook_accel)>
      set_tray_hotkey_labels;
  // Opens a local directory in the desktop's file manager without waiting
  // for it; answers the reason when the desktop refuses, else nothing.
  // Only for directories the application chose (the backup directory): the
  // pages' own opener stays limited to mail, telephone and web links.
  std::function<std::optional<std::string>(const std::filesystem::path& dir)> open_local_dir;
};

// A port that does nothing: for tests and for the start-up before the
// windows exist.
ShellPort silent_shell_port();

}  // namespace quorvel::app_lib
