// Whether a compositing manager runs: on X11 one owns the selection
// "_NET_WM_CM_S<screen>" while it composites. Asked at every call, since a
// compositor may start or stop while the program runs. Kept apart from the
// Qt code because Xlib's macros clash with Qt's names.
#include <cstdlib>

#include <X11/Xlib.h>

namespace quorvel::shell {

bool wm_composited() {
  // One connection of our own for the life of the process.
  static Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    // No X server: a Wayland session always composites.
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
  }
  char name[32];
  int screen = DefaultScreen(display);
  __builtin_snprintf(name, sizeof name, "_NET_WM_CM_S%d", screen);
  Atom selection = XInternAtom(display, name, False);
  return XGetSelectionOwner(display, selection) != 0;
}

}  // namespace quorvel::shell
