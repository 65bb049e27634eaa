// Ctrl+Q in either window quits the program the way the tray's "退出"
// does. A desktop without a tray host (GNOME as installed, a bare window
// manager) has no other way to quit: a close of the notebook only hides it.
//
// Main thread only.
#pragma once

#include <functional>

namespace quorvel::shell {

struct ShellWindows;

void install_quit_keys(ShellWindows& windows, const std::function<void()>& quit);

}  // namespace quorvel::shell
