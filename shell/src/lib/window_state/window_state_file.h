// The window-state file: the notebook window's size, position and
// maximized state, kept across runs in the config directory as
// ".window-state.json" (".window-state.e2e.json" in test mode). One member
// per window label: {"notebook": {"x":…, "y":…, "width":…, "height":…,
// "maximized": true|false}}. The capture window is never written.
//
// A damaged or unreadable file is treated as absent: the window opens with
// its default geometry and the next save replaces the file. Stateless;
// safe from any thread for different files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::app_lib::window_state {

inline constexpr const char* FILE_NAME = ".window-state.json";
inline constexpr const char* TEST_FILE_NAME = ".window-state.e2e.json";

// Logical pixels; the position is the frame's top-left corner. When the
// window is maximized, the geometry is the one it returns to.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

using States = std::map<std::string, Geometry>;

// The file for the current mode, in the given config directory.
std::filesystem::path file_in(const std::filesystem::path& config_dir);

// Every well-formed window entry; entries with missing or mistyped fields,
// and a file that is missing or not JSON, contribute nothing.
States load(const std::filesystem::path& file);

// Writes the states to a temporary name beside the file, then replaces it.
Status save(const std::filesystem::path& file, const States& states);

// True only when the file holds `notebook.maximized` as the boolean true.
bool notebook_saved_maximized(const std::filesystem::path& file);

}  // namespace quorvel::app_lib::window_state
