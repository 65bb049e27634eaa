// The desktop's global-shortcut service as the shell port uses it: on an
// X11 session, key grabs (x11_grabs.h) whose events are read on the main
// thread as they arrive; on any other session (Wayland, where a program
// can't grab keys for the whole desktop) or without a reachable X server,
// a service that refuses every hotkey, having said why once on standard
// error.
//
// Main thread only: create, use and destroy it on the thread of the
// QGuiApplication, which must exist.
#pragma once

#include <functional>
#include <memory>

#include "hotkeys/hotkey.h"

namespace quorvel::shell {

// Defined in global_hotkeys.cpp.
struct GlobalHotkeys;

struct GlobalHotkeysCloser {
  void operator()(GlobalHotkeys* hotkeys) const;
};
using GlobalHotkeysHandle = std::unique_ptr<GlobalHotkeys, GlobalHotkeysCloser>;

// Called on the main thread for every press and release of a registered
// hotkey, from the event loop, never from inside the functions below.
using GlobalHotkeyHandler = std::function<void(const app_lib::hotkeys::Hotkey&, bool pressed)>;

// Never fails: an unavailable service is still a service. When it is
// unavailable it writes one line "WARN 全局快捷键不可用:<reason>" to
// standard error.
GlobalHotkeysHandle open_global_hotkeys(GlobalHotkeyHandler on_event);

// False when the system refuses the hotkey: another program holds it, the
// key doesn't exist on this keyboard, or the service is unavailable.
bool register_global_hotkey(GlobalHotkeys& hotkeys, const app_lib::hotkeys::Hotkey& hotkey);

// Drops every hotkey registered through `hotkeys`.
void unregister_all_global_hotkeys(GlobalHotkeys& hotkeys);

}  // namespace quorvel::shell
