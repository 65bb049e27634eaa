/*
 * Fills each ShellPort function with a stub, since calling an empty std::function throws; the
 * stubs report a hotkey as registered and a directory as opened without error.
 */
#include "shell_port.h"

namespace quorvel::app_lib {

ShellPort silent_shell_port() {
  return ShellPort{
      .show_window = [](std::string_view) {},
      .send_event = [](std::optional<std::string_view>, std::string_view, std::string) {},
      .wm_composited = [] { return false; },
      .register_hotkey = [](const hotkeys::Hotkey&) { return true; },
      .unregister_all_hotkeys = [] {},
      .set_tray_hotkey_labels = [](std::string_view, std::string_view) {},
      .open_local_dir = [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; },
  };
}

}  // namespace quorvel::app_lib
