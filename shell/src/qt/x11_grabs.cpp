#include "x11_grabs.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace quorvel::shell {

using app_lib::hotkeys::Hotkey;

namespace {

constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;  // XK_Num_Lock

// The modifiers a hotkey is made of; every other bit of an event's state
// (the lock keys, mouse buttons, AltGr on Mod5) is left out when an event is
// matched to a hotkey.
constexpr std::uint16_t kHotkeyModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// The server's keysym table: `per_keycode` columns for each keycode from
// `min_keycode` on, row after row.
struct KeyboardMap {
  xcb_keycode_t min_keycode = 0;
  std::uint8_t per_keycode = 0;
  std::vector<xcb_keysym_t> keysyms;
};

struct GrabbedHotkey {
  xcb_keycode_t keycode = 0;
  std::uint16_t modifiers = 0;  // within kHotkeyModifiers
  // The lock masks it was grabbed with; kept, because releasing must name
  // the same masks even when NumLock has moved to another modifier since.
  std::vector<std::uint16_t> lock_masks;
  Hotkey hotkey;
};

}  // namespace

struct X11Grabs {
  xcb_connection_t* connection = nullptr;  // owned; never changes
  xcb_window_t root = 0;                   // never changes
  KeyboardMap keyboard;
  std::uint16_t num_lock_mask = XCB_MOD_MASK_2;
  std::vector<GrabbedHotkey> grabbed;
  // Keys whose press was a hotkey and whose release hasn't come yet. The
  // release is matched by key alone: the modifiers are often let go first.
  std::vector<std::pair<xcb_keycode_t, Hotkey>> held;
};

namespace {

std::string connection_failure_text(int code) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "没有 X 显示(DISPLAY 未设置)";
  return "连不上 X 服务器 " + std::string(display) + "(xcb 连接错误 " + std::to_string(code) + ")";
}

bool read_keyboard_map(xcb_connection_t* connection, KeyboardMap& into) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
  if (reply == nullptr) return false;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
  int length = xcb_get_keyboard_mapping_keysyms_length(reply);
  into.min_keycode = setup->min_keycode;
  into.per_keycode = reply->keysyms_per_keycode;
  into.keysyms.assign(keysyms, keysyms + length);
  std::free(reply);
  return true;
}

bool produces(const KeyboardMap& keyboard, xcb_keycode_t keycode, xcb_keysym_t keysym) {
  std::size_t row = static_cast<std::size_t>(keycode - keyboard.min_keycode) * keyboard.per_keycode;
  for (std::size_t column = 0; column < keyboard.per_keycode; ++column) {
    if (row + column < keyboard.keysyms.size() && keyboard.keysyms[row + column] == keysym) return true;
  }
  return false;
}

// The key that produces `keysym`, or 0. Earlier columns win over later
// ones (unshifted over shifted, the first layout over the others), so a
// keysym that a second layout also puts on another key finds its own key.
xcb_keycode_t keycode_for(const KeyboardMap& keyboard, xcb_keysym_t keysym) {
  if (keysym == 0 || keyboard.per_keycode == 0) return 0;
  std::size_t keycodes = keyboard.keysyms.size() / keyboard.per_keycode;
  for (std::size_t column = 0; column < keyboard.per_keycode; ++column) {
    for (std::size_t index = 0; index < keycodes; ++index) {
      if (keyboard.keysyms[index * keyboard.per_keycode + column] == keysym) {
        return static_cast<xcb_keycode_t>(keyboard.min_keycode + index);
      }
    }
  }
  return 0;
}

// The modifier bit that the server's modifier mapping gives the NumLock
// key; Mod2, as on nearly every keyboard, when the mapping can't be read or
// has no NumLock.
std::uint16_t read_num_lock_mask(xcb_connection_t* connection, const KeyboardMap& keyboard) {
  xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(
      connection, xcb_get_modifier_mapping(connection), nullptr);
  if (reply == nullptr) return XCB_MOD_MASK_2;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply);
  std::uint16_t mask = XCB_MOD_MASK_2;
  // Eight rows (Shift, Lock, Control, Mod1 … Mod5) of keycodes_per_modifier keys.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int slot = 0; slot < reply->keycodes_per_modifier; ++slot) {
      xcb_keycode_t keycode = keycodes[modifier * reply->keycodes_per_modifier + slot];
      if (keycode != 0 && produces(keyboard, keycode, kNumLockKeysym)) {
        mask = static_cast<std::uint16_t>(1u << modifier);
      }
    }
  }
  std::free(reply);
  // A NumLock that shares a bit with a hotkey modifier can't be told apart
  // from it; then only CapsLock gets its variants.
  if ((mask & (kHotkeyModifiers | XCB_MOD_MASK_LOCK)) != 0) return 0;
  return mask;
}

std::uint16_t x11_modifiers(std::uint8_t modifiers) {
  std::uint16_t mask = 0;
  if ((modifiers & app_lib::hotkeys::MOD_COMMAND) != 0) mask |= XCB_MOD_MASK_4;  // Super
  if ((modifiers & app_lib::hotkeys::MOD_OPTION) != 0) mask |= XCB_MOD_MASK_1;   // Alt
  if ((modifiers & app_lib::hotkeys::MOD_CONTROL) != 0) mask |= XCB_MOD_MASK_CONTROL;
  if ((modifiers & app_lib::hotkeys::MOD_SHIFT) != 0) mask |= XCB_MOD_MASK_SHIFT;
  return mask;
}

// The states of CapsLock and NumLock a hotkey is grabbed under; a grab
// matches the event's modifiers exactly, lock bits included.
std::vector<std::uint16_t> lock_masks(std::uint16_t num_lock_mask) {
  std::vector<std::uint16_t> masks{0, XCB_MOD_MASK_LOCK};
  if (num_lock_mask != 0) {
    masks.push_back(num_lock_mask);
    masks.push_back(static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_mask));
  }
  return masks;
}

// Releases the grabs and waits until the server has processed them.
void ungrab_keys(xcb_connection_t* connection, xcb_window_t root, xcb_keycode_t keycode,
                 std::uint16_t modifiers, const std::vector<std::uint16_t>& masks) {
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t mask : masks) {
    cookies.push_back(xcb_ungrab_key_checked(connection, keycode, root,
                                             static_cast<std::uint16_t>(modifiers | mask)));
  }
  for (xcb_void_cookie_t cookie : cookies) std::free(xcb_request_check(connection, cookie));
}

std::optional<Hotkey> grabbed_hotkey(const X11Grabs& grabs, xcb_keycode_t keycode,
                                     std::uint16_t modifiers) {
  for (const GrabbedHotkey& grabbed : grabs.grabbed) {
    if (grabbed.keycode == keycode && grabbed.modifiers == modifiers) return grabbed.hotkey;
  }
  return std::nullopt;
}

// The hotkey whose press the release of `keycode` ends, if any.
std::optional<Hotkey> release(X11Grabs& grabs, xcb_keycode_t keycode) {
  for (auto it = grabs.held.begin(); it != grabs.held.end(); ++it) {
    if (it->first == keycode) {
      Hotkey hotkey = std::move(it->second);
      grabs.held.erase(it);
      return hotkey;
    }
  }
  return std::nullopt;
}

// X repeats a held key as release and press pairs, so one key is held at
// most once.
void hold(X11Grabs& grabs, xcb_keycode_t keycode, const Hotkey& hotkey) {
  release(grabs, keycode);
  grabs.held.emplace_back(keycode, hotkey);
}

void reread_mappings(X11Grabs& grabs) {
  // A failed read keeps the previous table: it is still the best guess.
  read_keyboard_map(grabs.connection, grabs.keyboard);
  grabs.num_lock_mask = read_num_lock_mask(grabs.connection, grabs.keyboard);
}

}  // namespace

void X11GrabsCloser::operator()(X11Grabs* grabs) const {
  if (grabs == nullptr) return;
  xcb_disconnect(grabs->connection);
  delete grabs;
}

Result<X11GrabsHandle> open_x11_grabs() {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (int code = xcb_connection_has_error(connection); code != 0) {
    xcb_disconnect(connection);
    return fail(connection_failure_text(code));
  }
  X11GrabsHandle grabs(new X11Grabs);
  grabs->connection = connection;

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int index = 0; index < screen_number && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    return fail("X 服务器没有第 " + std::to_string(screen_number) + " 号屏幕");
  }
  grabs->root = screens.data->root;

  if (!read_keyboard_map(connection, grabs->keyboard)) return fail("读不到 X 服务器的键盘映射");
  grabs->num_lock_mask = read_num_lock_mask(connection, grabs->keyboard);
  return grabs;
}

bool grab(X11Grabs& grabs, const Hotkey& hotkey) {
  xcb_keycode_t keycode = keycode_for(grabs.keyboard, app_lib::hotkeys::x11_keysym(hotkey.key));
  if (keycode == 0) return false;
  std::uint16_t modifiers = x11_modifiers(hotkey.modifiers);
  for (const GrabbedHotkey& existing : grabs.grabbed) {
    if (existing.keycode == keycode && existing.modifiers == modifiers) return existing.hotkey == hotkey;
  }

  std::vector<std::uint16_t> masks = lock_masks(grabs.num_lock_mask);
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t mask : masks) {
    cookies.push_back(xcb_grab_key_checked(grabs.connection, /*owner_events=*/1, grabs.root,
                                           static_cast<std::uint16_t>(modifiers | mask), keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  std::vector<std::uint16_t> taken;
  bool refused = false;
  for (std::size_t index = 0; index < cookies.size(); ++index) {
    if (xcb_generic_error_t* error = xcb_request_check(grabs.connection, cookies[index])) {
      refused = true;  // BadAccess: another client holds this combination
      std::free(error);
    } else {
      taken.push_back(masks[index]);
    }
  }
  // A broken connection reports no errors at all; nothing was grabbed then.
  if (xcb_connection_has_error(grabs.connection) != 0) return false;
  if (refused) {
    ungrab_keys(grabs.connection, grabs.root, keycode, modifiers, taken);
    return false;
  }
  grabs.grabbed.push_back(GrabbedHotkey{keycode, modifiers, std::move(masks), hotkey});
  return true;
}

void ungrab_all(X11Grabs& grabs) {
  for (const GrabbedHotkey& grabbed : grabs.grabbed) {
    ungrab_keys(grabs.connection, grabs.root, grabbed.keycode, grabbed.modifiers, grabbed.lock_masks);
  }
  grabs.grabbed.clear();
  grabs.held.clear();
}

int fd(const X11Grabs& grabs) { return xcb_get_file_descriptor(grabs.connection); }

void drain_events(X11Grabs& grabs, const HotkeyEventHandler& on_event) {
  while (xcb_generic_event_t* event = xcb_poll_for_event(grabs.connection)) {
    // The top bit only says the event was sent by a client.
    std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      // Press and release events share one layout.
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      xcb_keycode_t keycode = key->detail;
      auto modifiers = static_cast<std::uint16_t>(key->state & kHotkeyModifiers);
      std::free(event);
      // A copy either way: the handler may change the grabs.
      std::optional<Hotkey> hotkey;
      if (type == XCB_KEY_PRESS) {
        hotkey = grabbed_hotkey(grabs, keycode, modifiers);
        if (hotkey) hold(grabs, keycode, *hotkey);
      } else {
        hotkey = release(grabs, keycode);
      }
      if (hotkey) on_event(*hotkey, type == XCB_KEY_PRESS);
      continue;
    }
    if (type == XCB_MAPPING_NOTIFY) {
      const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
      if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER) {
        reread_mappings(grabs);
      }
    }
    // Anything else (an error of an unchecked request) needs no answer.
    std::free(event);
  }
}

}  // namespace quorvel::shell
