// Global hotkeys on X11: passive key grabs on the root window, taken over an
// X connection of their own, and the key events those grabs deliver. A grab
// is taken for every state of CapsLock and NumLock, so a hotkey works
// whichever of the two is on; the server refuses a combination that another
// client already grabbed, and that refusal is what "registering failed"
// means.
//
// Pure xcb, no Qt and no Xlib (Xlib's macros clash with Qt's names); the Qt
// side (global_hotkeys.h) watches the connection's descriptor and calls
// drain_events. Not thread-safe: one thread uses an X11Grabs at a time.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "hotkeys/hotkey.h"

namespace quorvel::shell {

// The connection, the server's keyboard mapping as last read, and the
// hotkeys grabbed through it. Defined in x11_grabs.cpp.
struct X11Grabs;

// Closing the connection releases every grab it holds.
struct X11GrabsCloser {
  void operator()(X11Grabs* grabs) const;
};
using X11GrabsHandle = std::unique_ptr<X11Grabs, X11GrabsCloser>;

// Connects to the X server named by DISPLAY and reads its keyboard and
// modifier mappings. Fails with the reason when there is no reachable
// server (DISPLAY unset, a Wayland session without XWayland, a refused
// connection).
Result<X11GrabsHandle> open_x11_grabs();

// Grabs the hotkey on the root window, Command as Super (Mod4), Option as
// Alt (Mod1), Control and Shift as themselves. False, with nothing left
// grabbed for it, when the key has no keycode on this keyboard or the
// server refuses any of the grabs (another client holds the combination).
// Grabbing a hotkey this connection already holds answers true again;
// a different hotkey that lands on the same key and modifiers answers false.
// Blocks for one round trip to the server.
bool grab(X11Grabs& grabs, const app_lib::hotkeys::Hotkey& hotkey);

// Releases every grab taken through `grabs`; when it returns the server has
// processed the release, so another client can grab the combinations.
void ungrab_all(X11Grabs& grabs);

// The connection's descriptor: readable when events wait. Events may also
// be queued inside the connection already (read along with the reply of a
// grab), so a watcher calls drain_events once after every grab or
// ungrab_all, not only when the descriptor becomes readable.
int fd(const X11Grabs& grabs);

using HotkeyEventHandler = std::function<void(const app_lib::hotkeys::Hotkey&, bool pressed)>;

// Handles every event that has arrived, without waiting: the press of a
// grabbed hotkey calls `on_event` with it, and so does the release of that
// key afterwards, whichever modifiers are still down by then (people and
// tools often let go of the modifiers first). X's key repeat sends a
// release and a press for every repeat. A change of the keyboard or
// modifier mapping rereads it for later grabs. `on_event` may call grab or
// ungrab_all; after ungrab_all no release of an earlier press follows.
void drain_events(X11Grabs& grabs, const HotkeyEventHandler& on_event);

}  // namespace quorvel::shell
