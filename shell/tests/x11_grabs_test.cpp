// The key grabs against a real X server: ctest runs this binary under a
// display of its own (tools/with-xvfb.sh), xdotool types on its keyboard,
// and plain xcb connections play the other programs on the desktop.
#include "x11_grabs.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace quorvel::shell {
namespace {

using app_lib::hotkeys::Hotkey;
using app_lib::hotkeys::MOD_COMMAND;
using app_lib::hotkeys::MOD_CONTROL;
using app_lib::hotkeys::MOD_OPTION;
using namespace std::chrono_literals;

const Hotkey kSuperAltN{MOD_COMMAND | MOD_OPTION, "KeyN"};

// The keysym of the lowercase letter, which is what the unshifted column of the keyboard mapping
// holds.
constexpr xcb_keysym_t kKeysymN = 0x006e;    // XK_n
constexpr xcb_keysym_t kKeysymF24 = 0xffd5;  // XK_F24
// The modifiers of `kSuperAltN` as raw X11 mask bits, for clients that grab without going through
// `X11Grabs`: Mod4 for Super and Mod1 for Alt.
constexpr std::uint16_t kSuperAlt = XCB_MOD_MASK_4 | XCB_MOD_MASK_1;

// One callback from `drain_events`, kept as a value so that whole sequences can be compared, order
// included.
struct HotkeyEvent {
  Hotkey hotkey;
  bool pressed = false;
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatching events.
void PrintTo(const HotkeyEvent& event, std::ostream* out) {
  *out << (event.pressed ? "press " : "release ") << int(event.hotkey.modifiers) << "+"
       << event.hotkey.key;
}

// Failures are recorded with `ADD_FAILURE` because the `ASSERT_` macros need a function returning
// void. The caller gets a null handle and must check it with `ASSERT_TRUE` before use.
X11GrabsHandle open_grabs() {
  Result<X11GrabsHandle> opened = open_x11_grabs();
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().message;
    return nullptr;
  }
  return std::move(*opened);
}

// `keys` may hold several chords separated by spaces, typed in order. A failed assertion returns
// only from this helper; the calling test carries on.
void xdotool_key(const std::string& keys) {
  std::string command = "xdotool key " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Handles what arrives until `count` hotkey events came or `timeout` passed.
std::vector<HotkeyEvent> events_within(X11Grabs& grabs, std::size_t count,
                                       std::chrono::milliseconds timeout = 3s) {
  std::vector<HotkeyEvent> events;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Draining comes before the deadline check, so a zero timeout still handles what has already
    // arrived. One drain may bring more than `count` events, and all of them are returned.
    drain_events(grabs, [&](const Hotkey& hotkey, bool pressed) {
      events.push_back(HotkeyEvent{hotkey, pressed});
    });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Leaving at zero or less also keeps a negative timeout away from `poll`, which would wait
    // without limit.
    if (events.size() >= count || left <= 0ms) return events;
    pollfd readable{fd(grabs), POLLIN, 0};
    // The result is not needed: whether data came, time ran out or a signal interrupted, the loop
    // drains and checks the deadline again.
    poll(&readable, 1, static_cast<int>(left.count()));
  }
}

// Built at start-up from `kSuperAltN`, so it has to stay below that definition in this file.
const std::vector<HotkeyEvent> kPressThenRelease{{kSuperAltN, true}, {kSuperAltN, false}};

// Another program on the same display, speaking raw xcb.
struct OtherClient {
  // The null name selects the display in `DISPLAY`. `root` is initialized from this member, so the
  // declaration order matters.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

  OtherClient() = default;
  // A copy would disconnect the same connection twice.
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  ~OtherClient() { xcb_disconnect(connection); }

  // The keyboard table, flattened: `per_keycode` keysyms for each key, starting with
  // `min_keycode`. With a minimum of 8 and 7 keysyms per key, keycode 38 has index 30 and its
  // unshifted keysym is at 210.
  struct Mapping {
    xcb_keycode_t min_keycode = 0;
    std::uint8_t per_keycode = 0;
    std::vector<xcb_keysym_t> keysyms;
  };

  Mapping mapping() {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Both ends are inclusive, hence the 1. Keycodes run from 8 to 255 at most, so the count is at
    // most 248 and fits the byte.
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
    Mapping result;
    // The empty result has `per_keycode` 0 and no keysyms, so the searches below end at once and
    // answer 0.
    if (reply == nullptr) return result;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    // The keysyms lie inside the reply, so they are copied before it is freed.
    result = Mapping{setup->min_keycode, reply->keysyms_per_keycode,
                     {keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply)}};
    std::free(reply);
    return result;
  }

  // The first key with `keysym` unshifted; 0 when there is none.
  xcb_keycode_t keycode_of(xcb_keysym_t keysym) {
    Mapping keys = mapping();
    for (std::size_t index = 0; index * keys.per_keycode < keys.keysyms.size(); ++index) {
      if (keys.keysyms[index * keys.per_keycode] == keysym) {
        return static_cast<xcb_keycode_t>(keys.min_keycode + index);
      }
    }
    return 0;
  }

  // A key that produces nothing at all on this keyboard; 0 when none is left.
  xcb_keycode_t unused_keycode() {
    Mapping keys = mapping();
    for (std::size_t index = 0; index * keys.per_keycode < keys.keysyms.size(); ++index) {
      bool empty = true;
      // A key can be empty unshifted and still produce something with Shift or in another group,
      // so every column must be 0.
      for (std::size_t column = 0; column < keys.per_keycode; ++column) {
        if (keys.keysyms[index * keys.per_keycode + column] != 0) empty = false;
      }
      if (empty) return static_cast<xcb_keycode_t>(keys.min_keycode + index);
    }
    return 0;
  }

  // Changes the mapping for the whole server, not just this connection, so a test must undo it. A
  // `keysym` of 0 clears the key. The checked request waits for the server's answer; an error is
  // freed without being reported.
  void set_keysym(xcb_keycode_t keycode, xcb_keysym_t keysym) {
    std::free(xcb_request_check(
        connection, xcb_change_keyboard_mapping_checked(connection, 1, keycode, 1, &keysym)));
  }

  // Grabs exactly this modifier combination, with no lock variants added. False means the server
  // refused, as it does when another client holds the combination. A grab that succeeds lasts
  // until this client disconnects.
  bool grab(xcb_keycode_t keycode, std::uint16_t modifiers) {
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_grab_key_checked(connection, 1, root, modifiers, keycode,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(error);
    return error == nullptr;
  }

  // The keyboard's modifier and lock state as the server sees it now.
  std::uint16_t modifier_state() {
    // The pointer query's mask carries the modifier and lock bits along with the mouse buttons, so
    // callers test single bits.
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    if (reply == nullptr) return 0;
    std::uint16_t mask = reply->mask;
    std::free(reply);
    return mask;
  }
};

TEST(X11Grabs, GrabbedHotkeyDeliversItsPressThenItsRelease) {
  X11GrabsHandle grabs = open_grabs();
  ASSERT_TRUE(grabs);
  ASSERT_TRUE(grab(*grabs, kSuperAltN));

  xdotool_key("super+alt+n");
  EXPECT_EQ(events_within(*grabs, 2), kPressThenRelease);
}

TEST(X11Grabs, UnrelatedKeysDeliverNothing) {
  X11GrabsHandle grabs = open_grabs();
  ASSERT_TRUE(grabs);
  ASSERT_TRUE(grab(*grabs, kSuperAltN));

  // The same key with other modifiers is not the hotkey; the hotkey typed
  // after them is the first thing that arrives.
  xdotool_key("alt+n super+n ctrl+super+alt+n super+alt+n");
  EXPECT_EQ(events_within(*grabs, 2), kPressThenRelease);
}

struct LockCase {
  const char* name;
  const char* xdotool_key;
  std::uint16_t state_bit;
};

void PrintTo(const LockCase& lock, std::ostream* out) { *out << lock.name; }

class X11GrabsUnderLock : public testing::TestWithParam<LockCase> {};

TEST_P(X11GrabsUnderLock, HotkeyStillArrivesWhileTheLockIsOn) {
  const LockCase& lock = GetParam();
  OtherClient observer;
  // The key press toggles the lock, so starting with it on would turn it off and test the wrong
  // state.
  ASSERT_EQ(observer.modifier_state() & lock.state_bit, 0);
  xdotool_key(lock.xdotool_key);
  ASSERT_NE(observer.modifier_state() & lock.state_bit, 0) << "the lock did not turn on";

  X11GrabsHandle grabs = open_grabs();
  ASSERT_TRUE(grabs);
  EXPECT_TRUE(grab(*grabs, kSuperAltN));
  xdotool_key("super+alt+n");
  EXPECT_EQ(events_within(*grabs, 2), kPressThenRelease);

  // The lock belongs to the server, so it is toggled back for whatever runs next on this display.
  xdotool_key(lock.xdotool_key);
  EXPECT_EQ(observer.modifier_state() & lock.state_bit, 0) << "the lock stayed on";
}

INSTANTIATE_TEST_SUITE_P(Locks, X11GrabsUnderLock,
                         testing::Values(LockCase{"NumLock", "Num_Lock", XCB_MOD_MASK_2},
                                         LockCase{"CapsLock", "Caps_Lock", XCB_MOD_MASK_LOCK}),
                         [](const testing::TestParamInfo<LockCase>& param_info) {
                           // This becomes the suffix of the test's name, where GoogleTest takes
                           // only letters, digits and underscores.
                           return std::string(param_info.param.name);
                         });

TEST(X11Grabs, HotkeyHeldByAnotherClientIsRefusedUntilReleased) {
  X11GrabsHandle first = open_grabs();
  X11GrabsHandle second = open_grabs();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(grab(*first, kSuperAltN));

  EXPECT_FALSE(grab(*second, kSuperAltN));
  // The refusal took nothing from the holder.
  xdotool_key("super+alt+n");
  EXPECT_EQ(events_within(*first, 2), kPressThenRelease);

  ungrab_all(*first);
  EXPECT_TRUE(grab(*second, kSuperAltN));
  xdotool_key("super+alt+n");
  EXPECT_EQ(events_within(*second, 2), kPressThenRelease);
  // A single look without waiting: the former holder must not have received the second client's
  // key press.
  EXPECT_TRUE(events_within(*first, 1, 0ms).empty());
}

TEST(X11Grabs, RefusedGrabReleasesTheVariantsItHadTaken) {
  // The other program holds only the NumLock variant, so the grabs without
  // NumLock succeed before that one is refused.
  OtherClient holder;
  xcb_keycode_t n = holder.keycode_of(kKeysymN);
  ASSERT_NE(n, 0);
  ASSERT_TRUE(holder.grab(n, kSuperAlt | XCB_MOD_MASK_2));

  X11GrabsHandle grabs = open_grabs();
  ASSERT_TRUE(grabs);
  EXPECT_FALSE(grab(*grabs, kSuperAltN));

  // `grabs` is still open here, so these combinations can be free only because the refused call
  // gave them back, not because its connection closed. The fourth variant is not probed, as
  // `holder` has it.
  OtherClient probe;
  EXPECT_TRUE(probe.grab(n, kSuperAlt));
  EXPECT_TRUE(probe.grab(n, kSuperAlt | XCB_MOD_MASK_LOCK));
  EXPECT_TRUE(probe.grab(n, kSuperAlt | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2));
}

TEST(X11Grabs, KeyWithoutKeycodeIsRefused) {
  X11GrabsHandle grabs = open_grabs();
  ASSERT_TRUE(grabs);
  OtherClient other;
  // The first refusal below means something only if no key yields F24 yet.
  ASSERT_EQ(other.keycode_of(kKeysymF24), 0) << "this keyboard has an F24 key";

  EXPECT_FALSE(grab(*grabs, Hotkey{MOD_CONTROL, "F24"}));     // not on this keyboard
  EXPECT_FALSE(grab(*grabs, Hotkey{MOD_CONTROL, "NoSuchKey"}));  // no keysym at all
  // Nothing was remembered for them: the real hotkey still works alone.
  ASSERT_TRUE(grab(*grabs, kSuperAltN));
  xdotool_key("super+alt+n");
  EXPECT_EQ(events_within(*grabs, 2), kPressThenRelease);
}

TEST(X11Grabs, KeyMappedWhileRunningCanBeGrabbedAfterwards) {
  const Hotkey ctrl_f24{MOD_CONTROL, "F24"};
  X11GrabsHandle grabs = open_grabs();
  ASSERT_TRUE(grabs);
  ASSERT_FALSE(grab(*grabs, ctrl_f24));

  OtherClient other;
  // Taking a key that produces nothing means no working key is lost while the test borrows it.
  xcb_keycode_t spare = other.unused_keycode();
  ASSERT_NE(spare, 0);
  other.set_keysym(spare, kKeysymF24);

  // The grabs learn of the change from the server's mapping notice.
  bool grabbed = false;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!grabbed && std::chrono::steady_clock::now() < deadline) {
    // Called for its draining and waiting; the events are dropped. The notice is no hotkey event,
    // so each round lasts about 100 ms before the grab is tried again.
    events_within(*grabs, 1, 100ms);
    grabbed = grab(*grabs, ctrl_f24);
  }
  EXPECT_TRUE(grabbed);
  xdotool_key("ctrl+F24");
  EXPECT_EQ(events_within(*grabs, 2),
            (std::vector<HotkeyEvent>{{ctrl_f24, true}, {ctrl_f24, false}}));

  // The grab is given up while the key still has its keysym; then the borrowed key is emptied
  // again.
  ungrab_all(*grabs);
  other.set_keysym(spare, 0);
}

}  // namespace
}  // namespace quorvel::shell
