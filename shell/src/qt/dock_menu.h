// The menu of the application's icon in the macOS dock: "记一笔" and
// "打开青札". Other desktops have no such menu; there the desktop entry's
// actions offer the same two items, and `install` only keeps its rules
// (main thread, once).
#pragma once

#include <functional>

namespace quorvel::shell::dock_menu {

struct DockActions {
  std::function<void()> show_capture;
  std::function<void()> show_notebook;
};

// Called once by the start-up, on the main thread.
void install(DockActions actions);

}  // namespace quorvel::shell::dock_menu
