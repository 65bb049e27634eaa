// The global hotkeys without a window system: the accelerator parser and
// its key table, the tray's labels, the registration at start, the
// shortcut handler and "get_hotkeys" / "set_hotkey" through the dispatcher,
// against the recording shortcut service of the shell fixture.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "hotkeys/hotkey_service.h"
#include "hotkeys/hotkey_config.h"
#include "hotkeys/menu_label.h"
#include "shell_fixture.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;
using app_lib::hotkeys::Hotkey;
namespace hk = app_lib::hotkeys;

// Follows a hotkey from its text to the window it shows. parse_accelerator turns a text into a
// Hotkey, a modifier mask with a key code, and the plain tests check it together with the keysym
// and label tables. The Hotkeys fixture starts an app whose shell records registrations, tray
// labels and shown windows; a test prepares the file and the taken combinations first and then
// registers the pair. A successful set_hotkey changes the pair in force, the registrations, the
// file and the tray labels, so the tests of refused and undone changes look there for leftovers.
constexpr std::uint8_t CMD = hk::MOD_COMMAND;
constexpr std::uint8_t ALT = hk::MOD_OPTION;
constexpr std::uint8_t CTRL = hk::MOD_CONTROL;
constexpr std::uint8_t SHIFT = hk::MOD_SHIFT;

const Hotkey CMD_ALT_N{CMD | ALT, "KeyN"};
const Hotkey CMD_ALT_M{CMD | ALT, "KeyM"};

// An empty expected means refused. A mask of 0 is not a refusal: F5 alone parses to a key without
// modifiers.
struct ParseCase {
  const char* text;
  std::optional<Hotkey> expected;
};

// The table bears out one rule: the pieces between the plus signs are trimmed, the last one must
// be a key and those before it modifiers. "N+Cmd" fails because it has them the wrong way round,
// "Cmd+ +N" because its middle piece is empty after trimming, and "Cmd+N+" because its last one is
// empty. Modifiers are joined as bits, so "Cmd+Super+N" sets the same bit twice and gives CMD
// alone.
TEST(HotkeyAccelerator, ReadsModifiersAndKeyAndRefusesMalformedTexts) {
  const ParseCase cases[] = {
      // The defaults and every modifier name, in any letter case.
      {"Cmd+Alt+N", CMD_ALT_N},
      {"Cmd+Alt+M", CMD_ALT_M},
      {"cOmMaNd+OpTiOn+n", CMD_ALT_N},
      {"SUPER+alt+N", CMD_ALT_N},
      {"CmdOrCtrl+x", Hotkey{CMD, "KeyX"}},
      {"cmdorcontrol+X", Hotkey{CMD, "KeyX"}},
      {"CommandOrCtrl+Shift+1", Hotkey{CMD | SHIFT, "Digit1"}},
      {"COMMANDORCONTROL+digit1", Hotkey{CMD, "Digit1"}},
      {"ctrl+Shift+a", Hotkey{CTRL | SHIFT, "KeyA"}},
      {"CONTROL+option+SHIFT+keya", Hotkey{CTRL | ALT | SHIFT, "KeyA"}},
      {"Cmd+Super+N", Hotkey{CMD, "KeyN"}},  // a modifier named twice is one modifier
      // What the settings page writes.
      {"Ctrl+Shift+F12", Hotkey{CTRL | SHIFT, "F12"}},
      {"Super+Alt+Up", Hotkey{CMD | ALT, "ArrowUp"}},
      {"Ctrl+Down", Hotkey{CTRL, "ArrowDown"}},
      {"Ctrl+Backquote", Hotkey{CTRL, "Backquote"}},
      {"Alt+Shift+Slash", Hotkey{ALT | SHIFT, "Slash"}},
      {"Ctrl+Alt+Super+Shift+F24", Hotkey{CTRL | ALT | CMD | SHIFT, "F24"}},
      {"Ctrl+Space", Hotkey{CTRL, "Space"}},
      {"Alt+Enter", Hotkey{ALT, "Enter"}},
      {"Shift+Tab", Hotkey{SHIFT, "Tab"}},
      {"Ctrl+BracketRight", Hotkey{CTRL, "BracketRight"}},
      {"Ctrl+Quote", Hotkey{CTRL, "Quote"}},
      {"Ctrl+7", Hotkey{CTRL, "Digit7"}},
      // Punctuation as itself, key codes and short forms in any case.
      {"Ctrl+`", Hotkey{CTRL, "Backquote"}},
      {"Ctrl+/", Hotkey{CTRL, "Slash"}},
      {"Ctrl+\\", Hotkey{CTRL, "Backslash"}},
      {"Ctrl+;", Hotkey{CTRL, "Semicolon"}},
      {"Ctrl+KeyN", Hotkey{CTRL, "KeyN"}},
      {"ctrl+arrowleft", Hotkey{CTRL, "ArrowLeft"}},
      {"ctrl+numpadadd", Hotkey{CTRL, "NumpadAdd"}},
      {"Ctrl+Num5", Hotkey{CTRL, "Numpad5"}},
      {"Alt+Esc", Hotkey{ALT, "Escape"}},
      {"Alt+Return", Hotkey{ALT, "Enter"}},
      {"Ctrl+PgDn", Hotkey{CTRL, "PageDown"}},
      {"Shift+PrintScreen", Hotkey{SHIFT, "PrintScreen"}},
      {"VolumeUp", Hotkey{0, "AudioVolumeUp"}},
      // One piece is a key without modifiers; pieces are trimmed.
      {"F5", Hotkey{0, "F5"}},
      {" Cmd + Alt + N ", CMD_ALT_N},
      {"\tCtrl+\nk ", Hotkey{CTRL, "KeyK"}},
      // Invalid.
      {"Cmd++N", std::nullopt},
      {"Cmd+N+", std::nullopt},
      {"+N", std::nullopt},
      {"Cmd+ +N", std::nullopt},
      {"Cmd+N+M", std::nullopt},
      {"N+Cmd", std::nullopt},
      {"Cmd+Hyper+N", std::nullopt},
      {"Cmd+Alt", std::nullopt},
      {"Shift", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+KeyNN", std::nullopt},
      {"Ctrl+!", std::nullopt},
      {"Ctrl+é", std::nullopt},
      {"Ctrl+N\xE3\x80\x80", std::nullopt},  // a full-width blank is no ASCII white space
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(hk::parse_accelerator(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

// Each listed code goes behind Ctrl+ and must come back in its own spelling. The keysyms are
// collected in a set, which drops repeats, so two codes with one keysym leave the set smaller than
// the list.
TEST(HotkeyAccelerator, EveryKeyCodeParsesToItselfAndHasItsOwnKeysym) {
  std::set<std::uint32_t> keysyms;
  for (const std::string& code : hk::all_key_codes()) {
    EXPECT_EQ(hk::parse_accelerator("Ctrl+" + code), (Hotkey{CTRL, code})) << code;
    std::uint32_t keysym = hk::x11_keysym(code);
    EXPECT_NE(keysym, 0u) << code;
    keysyms.insert(keysym);
  }
  EXPECT_EQ(keysyms.size(), hk::all_key_codes().size()) << "two codes share a keysym";
  EXPECT_EQ(hk::all_key_codes().size(), 26u + 10 + 24 + 10 + 46);

  // Spot checks against the X keysym numbers.
  EXPECT_EQ(hk::x11_keysym("KeyN"), 0x6eu);            // XK_n
  EXPECT_EQ(hk::x11_keysym("Digit1"), 0x31u);          // XK_1
  EXPECT_EQ(hk::x11_keysym("F1"), 0xffbeu);            // XK_F1
  EXPECT_EQ(hk::x11_keysym("F24"), 0xffd5u);           // XK_F24
  EXPECT_EQ(hk::x11_keysym("Numpad9"), 0xffb9u);       // XK_KP_9
  EXPECT_EQ(hk::x11_keysym("ArrowUp"), 0xff52u);       // XK_Up
  EXPECT_EQ(hk::x11_keysym("PageDown"), 0xff56u);      // XK_Next
  EXPECT_EQ(hk::x11_keysym("Backquote"), 0x60u);       // XK_grave
  EXPECT_EQ(hk::x11_keysym("AudioVolumeUp"), 0x1008ff13u);  // XF86XK_AudioRaiseVolume
  EXPECT_EQ(hk::x11_keysym("Hyper"), 0u);
}

// The label follows the parsed hotkey, not the text: "Shift+Alt+Cmd+Ctrl+1" comes out as Ctrl,
// Super, Alt, Shift and then the key, whatever order was typed. KeyN, Digit1 and ArrowUp shorten
// to N, 1 and Up, while NumpadAdd and Escape keep their full code. A text that doesn't parse has
// no label.
TEST(HotkeyAccelerator, MenuLabelsInThisDesktopsOrder) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Cmd+Alt+N", "Super+Alt+N"},
      {"Shift+Alt+Cmd+Ctrl+1", "Ctrl+Super+Alt+Shift+1"},
      {" super + alt + up ", "Super+Alt+Up"},
      {"F5", "F5"},
      {"Ctrl+Backquote", "Ctrl+Backquote"},
      {"ctrl+numpadadd", "Ctrl+NumpadAdd"},
      {"Alt+Esc", "Alt+Escape"},
      {"Cmd+Hyper+N", std::nullopt},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(hk::menu_label(text), label) << text;
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A started application (test mode) whose hotkeys are registered from a
// config directory of the test's own.
class Hotkeys : public ::testing::Test {
 protected:
  // Registers no hotkeys yet, because the start reads the file and meets the taken combinations,
  // and a test has to set those up before it calls start_hotkeys.
  void SetUp() override { app.start(app.test_mode_paths()); }

  std::filesystem::path config_dir() const { return app.dir.file("config"); }
  std::filesystem::path file() const { return config_dir() / ".hotkeys.json"; }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  void start_hotkeys() { hk::register_hotkeys_at_start(app.app, config_dir()); }
  std::string set_hotkey(const std::string& which, const std::string& accel) {
    return app.call("set_hotkey", {{"which", which}, {"accel", accel}});
  }

  ShellApp app;
};

TEST_F(Hotkeys, WithoutAFileTheDefaultsAreRegisteredAndNothingIsWritten) {
  // A stale entry, so that the "[]" below proves that the start replaces the list even when
  // nothing conflicts.
  app.app.hotkey_conflicts.set({"left from before"});
  start_hotkeys();
  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"Cmd+Alt+N","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{CMD_ALT_N, CMD_ALT_M}));
  EXPECT_EQ(app.call("hotkey_conflicts"), "[]");
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
  EXPECT_EQ(hk::current_hotkeys(app.app), hk::default_hotkeys());
}

TEST_F(Hotkeys, HotkeysRefusedAtStartAreConflictsCaptureFirst) {
  write_file(R"({"capture": "ctrl+k", "notebook": "Ctrl+Shift+M"})");
  // Names the notebook's combination first, the reverse of the expected answer, so the order there
  // has to come from the pair.
  app.shell.set_taken({Hotkey{CTRL | SHIFT, "KeyM"}, Hotkey{CTRL, "KeyK"}});
  start_hotkeys();
  EXPECT_EQ(app.call("hotkey_conflicts"), R"(["ctrl+k","Ctrl+Shift+M"])");
  // A refused combination stays the configured one and isn't swapped for a default; the conflict
  // list carries its text as written, "ctrl+k" in lower case.
  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"ctrl+k","notebook":"Ctrl+Shift+M"})");
  EXPECT_TRUE(app.shell.registered().empty());
}

// Cmd+Hyper+N is a string, so the reader accepts the file, but it parses to no hotkey, and the
// default replaces capture alone. A file that the reader refuses would lose both texts instead.
TEST_F(Hotkeys, StartFallsBackPerTextAndNeverRewritesTheFile) {
  const std::string text = R"({"capture": "Cmd+Hyper+N", "notebook": "Ctrl+Shift+F12"})";
  write_file(text);
  start_hotkeys();
  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"Cmd+Alt+N","notebook":"Ctrl+Shift+F12"})");
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{CMD_ALT_N, Hotkey{CTRL | SHIFT, "F12"}}));
  EXPECT_EQ(read_bytes(file()), text);
}

// The start accepts a key without modifiers, while set_hotkey refuses the same F5.
TEST_F(Hotkeys, BareFunctionKeyFromTheFileIsRegisteredWithoutModifiers) {
  write_file(R"(["F5", "Cmd+Alt+M"])");
  start_hotkeys();
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{Hotkey{0, "F5"}, CMD_ALT_M}));
}

TEST_F(Hotkeys, OnlyAPressOfOneOfTheTwoShowsItsWindow) {
  start_hotkeys();
  hk::on_hotkey_event(app.app, CMD_ALT_N, /*pressed=*/false);
  hk::on_hotkey_event(app.app, Hotkey{CTRL, "KeyN"}, true);
  // One extra modifier makes it another hotkey: the whole mask is compared, not just the bits of
  // the registered one.
  hk::on_hotkey_event(app.app, Hotkey{CMD | ALT | SHIFT, "KeyN"}, true);
  EXPECT_TRUE(app.shell.shown().empty());
  hk::on_hotkey_event(app.app, CMD_ALT_N, true);
  hk::on_hotkey_event(app.app, CMD_ALT_M, true);
  hk::on_hotkey_event(app.app, CMD_ALT_M, false);
  EXPECT_EQ(app.shell.shown(), (std::vector<std::string>{"capture", "notebook"}));
}

struct RefusalCase {
  const char* which;
  const char* accel;
  const char* error;
};

// A lone N or F5 does parse, so it gets the sentence about the missing modifier, while "Ctrl+N+"
// gets the one for an unreadable text. Whether the two hotkeys clash is judged on parsed values: "
// Super + Option + M" for capture equals the notebook's Cmd+Alt+M in spite of the different
// spelling.
TEST_F(Hotkeys, RefusedChangesTouchNothing) {
  start_hotkeys();
  const RefusalCase cases[] = {
      {"notebook", "N", "请至少带一个修饰键(如 Ctrl、Alt)"},
      {"notebook", "F5", "请至少带一个修饰键(如 Ctrl、Alt)"},
      {"notebook", "Ctrl+N+", "没认出这个快捷键,换一个试试"},
      {"notebook", "Ctrl++N", "没认出这个快捷键,换一个试试"},
      {"notebook", "+N", "没认出这个快捷键,换一个试试"},
      {"notebook", "Cmd+Hyper+N", "没认出这个快捷键,换一个试试"},
      {"Notebook", "Ctrl+K", "未知的热键项"},
      {"", "Ctrl+K", "未知的热键项"},
      {"Notebook", "K", "请至少带一个修饰键(如 Ctrl、Alt)"},  // the text is judged first
      {"notebook", "cmd+alt+n", "两个快捷键不能设成一样的"},
      {"capture", " Super + Option + M", "两个快捷键不能设成一样的"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(set_hotkey(c.which, c.accel), std::string("error: ") + c.error) << c.which << " " << c.accel;
  }
  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"Cmd+Alt+N","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{CMD_ALT_N, CMD_ALT_M}));
  // No call at all means that the refusals come before the old pair is released, so a refused
  // change leaves no moment without hotkeys.
  EXPECT_EQ(app.shell.unregister_all_calls(), 0);
  EXPECT_TRUE(app.shell.tray_labels().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Hotkeys, ACombinationHeldElsewhereRollsBackToThePreviousPair) {
  const std::string text = hk::hotkey_config_text({"Ctrl+Shift+K", "Cmd+Alt+M"});
  write_file(text);
  app.shell.set_taken({CMD_ALT_M});
  start_hotkeys();
  ASSERT_EQ(app.call("hotkey_conflicts"), R"(["Cmd+Alt+M"])");
  // The other program let go of Cmd+Alt+M; a new one holds Ctrl+Alt+T.
  app.shell.set_taken({Hotkey{CTRL | ALT, "KeyT"}});
  // Both hotkeys are expected, although the start got only Ctrl+Shift+K: the rollback registers
  // the whole old pair again, and Cmd+Alt+M is free by now.
  const std::vector<Hotkey> previous{Hotkey{CTRL | SHIFT, "KeyK"}, CMD_ALT_M};

  // The capture's registration fails at once; the notebook's after the
  // new capture hotkey was already taken.
  for (const char* which : {"capture", "notebook"}) {
    int unregistered = app.shell.unregister_all_calls();
    EXPECT_EQ(set_hotkey(which, "Ctrl+Alt+T"), "error: 这个快捷键可能被别的程序占用了,没换成——换一个再试") << which;
    EXPECT_EQ(app.shell.registered(), previous) << which;
    // One release clears the way for the new pair, and the second removes what was registered of
    // it before the old pair returns.
    EXPECT_EQ(app.shell.unregister_all_calls(), unregistered + 2) << which;
  }
  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"Ctrl+Shift+K","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(read_bytes(file()), text);
  EXPECT_TRUE(app.shell.tray_labels().empty());
  // The list from the start stays, even though the rollback has since registered Cmd+Alt+M; a
  // successful change is what clears it.
  EXPECT_EQ(app.call("hotkey_conflicts"), R"(["Cmd+Alt+M"])");
}

TEST_F(Hotkeys, ASuccessfulChangeIsRegisteredSavedLabelledAndClearsConflicts) {
  app.shell.set_taken({CMD_ALT_N});
  start_hotkeys();
  ASSERT_EQ(app.call("hotkey_conflicts"), R"(["Cmd+Alt+N"])");

  EXPECT_EQ(set_hotkey("capture", "Ctrl+Shift+F12"), R"({"capture":"Ctrl+Shift+F12","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(app.call("hotkey_conflicts"), "[]");
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{Hotkey{CTRL | SHIFT, "F12"}, CMD_ALT_M}));
  EXPECT_EQ(read_bytes(file()), hk::hotkey_config_text({"Ctrl+Shift+F12", "Cmd+Alt+M"}));
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // One update with both texts as configured: the tray is handed Cmd+Alt+M, not the Super+Alt+M
  // that menu_label would make of it.
  EXPECT_EQ(app.shell.tray_labels(), (Labels{{"Ctrl+Shift+F12", "Cmd+Alt+M"}}));

  // The handler follows the new pair.
  hk::on_hotkey_event(app.app, CMD_ALT_N, true);
  hk::on_hotkey_event(app.app, Hotkey{CTRL | SHIFT, "F12"}, true);
  EXPECT_EQ(app.shell.shown(), (std::vector<std::string>{"capture"}));

  // Setting the current value again re-registers both.
  int unregistered = app.shell.unregister_all_calls();
  EXPECT_EQ(set_hotkey("notebook", "Cmd+Alt+M"), R"({"capture":"Ctrl+Shift+F12","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(app.shell.unregister_all_calls(), unregistered + 1);
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{Hotkey{CTRL | SHIFT, "F12"}, CMD_ALT_M}));
}

// The leading blank and the small letters survive in the answer, the file and the tray labels,
// while the registration uses the parsed Shift with KeyA. Shift alone is enough of a modifier for
// set_hotkey.
TEST_F(Hotkeys, TheTextIsKeptAsGiven) {
  start_hotkeys();
  EXPECT_EQ(set_hotkey("notebook", " shift+a"), R"({"capture":"Cmd+Alt+N","notebook":" shift+a"})");
  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"Cmd+Alt+N","notebook":" shift+a"})");
  EXPECT_EQ(hk::read_hotkey_config(read_bytes(file())), (hk::HotkeyConfig{"Cmd+Alt+N", " shift+a"}));
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(app.shell.tray_labels(), (Labels{{"Cmd+Alt+N", " shift+a"}}));
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{CMD_ALT_N, Hotkey{SHIFT, "KeyA"}}));
}

TEST_F(Hotkeys, AChangeThatCantBeSavedIsUndoneAndReported) {
  // The config directory can't be created: its parent is a regular file.
  std::filesystem::path blocker = app.dir.file("blocker");
  std::ofstream(blocker) << "not a directory";
  // Makes the start record a conflict, whose survival shows that an undone change doesn't clear
  // the list.
  app.shell.set_taken({CMD_ALT_M});
  hk::register_hotkeys_at_start(app.app, blocker / "config");
  // Frees everything, so that the registrations succeed and the save is the step that fails.
  app.shell.set_taken({});

  std::string answer = set_hotkey("capture", "Ctrl+Shift+F12");
  EXPECT_TRUE(answer.starts_with("error: 快捷键没能保存(")) << answer;
  EXPECT_TRUE(answer.ends_with("),已换回原来的快捷键")) << answer;
  EXPECT_NE(answer.find((blocker / "config").string()), std::string::npos) << answer;

  EXPECT_EQ(app.call("get_hotkeys"), R"({"capture":"Cmd+Alt+N","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{CMD_ALT_N, CMD_ALT_M}));
  EXPECT_TRUE(app.shell.tray_labels().empty());
  EXPECT_EQ(app.call("hotkey_conflicts"), R"(["Cmd+Alt+M"])");
  hk::on_hotkey_event(app.app, Hotkey{CTRL | SHIFT, "F12"}, true);
  EXPECT_TRUE(app.shell.shown().empty());
}

// Without a path the save has nothing to write and reports success, so the change stands for the
// running app.
TEST_F(Hotkeys, WithoutAConfigDirectoryChangesWorkAndWriteNothing) {
  hk::register_hotkeys_at_start(app.app, std::nullopt);
  EXPECT_EQ(set_hotkey("capture", "Ctrl+Shift+F12"), R"({"capture":"Ctrl+Shift+F12","notebook":"Cmd+Alt+M"})");
  EXPECT_EQ(app.shell.registered(), (std::vector<Hotkey>{Hotkey{CTRL | SHIFT, "F12"}, CMD_ALT_M}));
}

}  // namespace
}  // namespace quorvel::testing
