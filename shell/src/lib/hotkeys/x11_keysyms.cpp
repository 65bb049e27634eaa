// Key code → X keysym. The numbers are those of <X11/keysymdef.h> and
// <X11/XF86keysym.h>, written out so this library needs no X11 headers;
// each carries the XK_ name it stands for.
#include <string>
#include <unordered_map>

#include "hotkeys/hotkey.h"

namespace quorvel::app_lib::hotkeys {
namespace {

struct NamedKeysym {
  std::string_view code;
  std::uint32_t keysym;
};

constexpr NamedKeysym NAMED_KEYSYMS[] = {
    {"NumpadAdd", 0xffab},       // XK_KP_Add
    {"NumpadSubtract", 0xffad},  // XK_KP_Subtract
    {"NumpadMultiply", 0xffaa},  // XK_KP_Multiply
    {"NumpadDivide", 0xffaf},    // XK_KP_Divide
    {"NumpadDecimal", 0xffae},   // XK_KP_Decimal
    {"NumpadEnter", 0xff8d},     // XK_KP_Enter
    {"NumpadEqual", 0xffbd},     // XK_KP_Equal
    {"Space", 0x0020},           // XK_space
    {"Enter", 0xff0d},           // XK_Return
    {"Tab", 0xff09},             // XK_Tab
    {"Escape", 0xff1b},          // XK_Escape
    {"Backspace", 0xff08},       // XK_BackSpace
    {"Delete", 0xffff},          // XK_Delete
    {"Insert", 0xff63},          // XK_Insert
    {"Home", 0xff50},            // XK_Home
    {"End", 0xff57},             // XK_End
    {"PageUp", 0xff55},          // XK_Prior
    {"PageDown", 0xff56},        // XK_Next
    {"ArrowLeft", 0xff51},       // XK_Left
    {"ArrowUp", 0xff52},         // XK_Up
    {"ArrowRight", 0xff53},      // XK_Right
    {"ArrowDown", 0xff54},       // XK_Down
    {"PrintScreen", 0xff61},     // XK_Print
    {"ScrollLock", 0xff14},      // XK_Scroll_Lock
    {"Pause", 0xff13},           // XK_Pause
    {"NumLock", 0xff7f},         // XK_Num_Lock
    {"CapsLock", 0xffe5},        // XK_Caps_Lock
    {"ContextMenu", 0xff67},     // XK_Menu
    {"Backquote", 0x0060},       // XK_grave
    {"Minus", 0x002d},           // XK_minus
    {"Equal", 0x003d},           // XK_equal
    {"BracketLeft", 0x005b},     // XK_bracketleft
    {"BracketRight", 0x005d},    // XK_bracketright
    {"Backslash", 0x005c},       // XK_backslash
    {"Semicolon", 0x003b},       // XK_semicolon
    {"Quote", 0x0027},           // XK_apostrophe
    {"Comma", 0x002c},           // XK_comma
    {"Period", 0x002e},          // XK_period
    {"Slash", 0x002f},           // XK_slash
    {"AudioVolumeUp", 0x1008ff13},       // XF86XK_AudioRaiseVolume
    {"AudioVolumeDown", 0x1008ff11},     // XF86XK_AudioLowerVolume
    {"AudioVolumeMute", 0x1008ff12},     // XF86XK_AudioMute
    {"MediaPlayPause", 0x1008ff14},      // XF86XK_AudioPlay
    {"MediaStop", 0x1008ff15},           // XF86XK_AudioStop
    {"MediaTrackNext", 0x1008ff17},      // XF86XK_AudioNext
    {"MediaTrackPrevious", 0x1008ff16},  // XF86XK_AudioPrev
};

// The runs are consecutive: XK_a to XK_z, XK_0 to XK_9, XK_F1 to XK_F24,
// XK_KP_0 to XK_KP_9. (Not named XK_… so that an X11 header's macros can
// never collide with them.)
constexpr std::uint32_t KEYSYM_A = 0x0061;      // XK_a
constexpr std::uint32_t KEYSYM_0 = 0x0030;      // XK_0
constexpr std::uint32_t KEYSYM_F1 = 0xffbe;     // XK_F1
constexpr std::uint32_t KEYSYM_KP_0 = 0xffb0;   // XK_KP_0

std::unordered_map<std::string, std::uint32_t> build_keysyms() {
  std::unordered_map<std::string, std::uint32_t> keysyms;
  for (std::uint32_t i = 0; i < 26; ++i) {
    keysyms.emplace(std::string("Key") + static_cast<char>('A' + i), KEYSYM_A + i);
  }
  for (std::uint32_t i = 0; i < 10; ++i) {
    keysyms.emplace(std::string("Digit") + static_cast<char>('0' + i), KEYSYM_0 + i);
    keysyms.emplace(std::string("Numpad") + static_cast<char>('0' + i), KEYSYM_KP_0 + i);
  }
  for (std::uint32_t n = 1; n <= 24; ++n) keysyms.emplace("F" + std::to_string(n), KEYSYM_F1 + n - 1);
  for (const NamedKeysym& named : NAMED_KEYSYMS) keysyms.emplace(std::string(named.code), named.keysym);
  return keysyms;
}

}  // namespace

std::uint32_t x11_keysym(std::string_view key_code) {
  static const std::unordered_map<std::string, std::uint32_t> keysyms = build_keysyms();
  auto found = keysyms.find(std::string(key_code));
  return found == keysyms.end() ? 0 : found->second;
}

}  // namespace quorvel::app_lib::hotkeys
