// ".hotkeys.json": the strict reader, the exact bytes written, and a save
// that replaces the file as a whole.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "hotkeys/hotkey_config.h"
#include "hotkeys/replace_file.h"
#include "support/temp_dir.h"

namespace quorvel::testing {
namespace {

using app_lib::hotkeys::HotkeyConfig;
namespace hk = app_lib::hotkeys;

// Checks how a pair of hotkey texts travels between HotkeyConfig and its JSON file. A table drives
// read_hotkey_config on plain strings, another test compares hotkey_config_text byte for byte, and
// the last two run load, save and replace_file inside a TempDir. Files are read and written in
// binary mode, so a changed line ending or an added newline shows as a difference. Each test that
// touches the disk makes its own directory, and no state passes between tests.
std::string config_read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// An empty expected means that the reader must refuse the text. That differs from a pair with an
// empty string in it, which is a valid answer: the row with notebook "" expects one.
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<HotkeyConfig> expected;
};

TEST(HotkeyConfigFile, ReaderTakesOnlyTheStrictForms) {
  // Both texts differ from the defaults Cmd+Alt+N and Cmd+Alt+M, so a reader that fell back to the
  // defaults couldn't pass these rows.
  const HotkeyConfig custom{"Ctrl+Shift+F12", "Super+Alt+Up"};
  const ReadCase cases[] = {
      {"both members", R"({"capture": "Ctrl+Shift+F12", "notebook": "Super+Alt+Up"})", custom},
      {"extra members are ignored", R"({"x": [1, {"capture": 2}], "capture": "Ctrl+Shift+F12",
                                        "notebook": "Super+Alt+Up", "y": null})", custom},
      {"white space after the value", "{\"capture\": \"Ctrl+Shift+F12\", \"notebook\": \"Super+Alt+Up\"}\n\t ",
       custom},
      {"array of two texts, capture first", R"(["Ctrl+Shift+F12", "Super+Alt+Up"])", custom},
      {"text that doesn't parse is still read", R"({"capture": "Cmd+Hyper+N", "notebook": ""})",
       HotkeyConfig{"Cmd+Hyper+N", ""}},
      {"only capture", R"({"capture": "Ctrl+Shift+F12"})", std::nullopt},
      {"capture given twice", R"({"capture": "Ctrl+K", "capture": "Ctrl+Shift+F12", "notebook": "Super+Alt+Up"})",
       std::nullopt},
      {"an ignored member given twice", R"({"x": 1, "capture": "Ctrl+K", "notebook": "Ctrl+M", "x": 2})",
       std::nullopt},
      {"trailing text", R"({"capture": "Ctrl+K", "notebook": "Ctrl+M"} x)", std::nullopt},
      {"a second value", R"({"capture": "Ctrl+K", "notebook": "Ctrl+M"}{})", std::nullopt},
      {"member not a string", R"({"capture": "Ctrl+K", "notebook": 5})", std::nullopt},
      {"member null", R"({"capture": null, "notebook": "Ctrl+M"})", std::nullopt},
      {"array of one", R"(["Ctrl+K"])", std::nullopt},
      {"array of three", R"(["Ctrl+K", "Ctrl+M", "Ctrl+L"])", std::nullopt},
      {"array with a number", R"(["Ctrl+K", 1])", std::nullopt},
      {"a bare string", R"("Ctrl+K")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"cut short", R"({"capture": "Ctrl+K", "notebook": "Ctr)", std::nullopt},
  };
  // Adds the row's name to a failure, since all rows fail at the same source line.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(hk::read_hotkey_config(c.text), c.expected) << c.name;
  }
}

TEST(HotkeyConfigFile, DuplicatesInsideNestedValuesDoNotSpoilTheFile) {
  // Only the top level's members count; a nested object is the parser's.
  EXPECT_EQ(hk::read_hotkey_config(R"({"x": {"a": 1, "a": 2}, "capture": "Ctrl+K", "notebook": "Ctrl+M"})"),
            (HotkeyConfig{"Ctrl+K", "Ctrl+M"}));
}

TEST(HotkeyConfigFile, WriterBytesAreExact) {
  // The empty braces make a default HotkeyConfig, so this line also pins the default texts, and it
  // shows that the written text ends at the brace with no newline.
  EXPECT_EQ(hk::hotkey_config_text({}), "{\n  \"capture\": \"Cmd+Alt+N\",\n  \"notebook\": \"Cmd+Alt+M\"\n}");
  // A leading blank is kept, the quote and backslash escaped, non-ASCII
  // left as UTF-8.
  HotkeyConfig odd{" Ctrl+\"K", "Alt+\\+记"};
  std::string text = hk::hotkey_config_text(odd);
  EXPECT_EQ(text, "{\n  \"capture\": \" Ctrl+\\\"K\",\n  \"notebook\": \"Alt+\\\\+记\"\n}");
  // Ties writer and reader together: what one escapes the other must turn back into the same two
  // strings, leading blank included.
  EXPECT_EQ(hk::read_hotkey_config(text), odd);
}

TEST(HotkeyConfigFile, LoadFallsBackToDefaultsAndSaveRoundTrips) {
  TempDir dir;
  const HotkeyConfig defaults;
  EXPECT_EQ(hk::load_hotkey_config(std::nullopt), defaults);
  // The test creates neither deeper nor config, so the save below has to make both levels.
  std::optional<std::filesystem::path> file = hk::hotkeys_path(dir.file("deeper/config"));
  ASSERT_EQ(file, dir.file("deeper/config") / ".hotkeys.json");
  EXPECT_EQ(hk::hotkeys_path(std::nullopt), std::nullopt);
  EXPECT_EQ(hk::load_hotkey_config(file), defaults) << "missing file";

  const HotkeyConfig custom{"Ctrl+Shift+F12", " Super+Alt+Up"};
  ASSERT_TRUE(hk::save_hotkey_config(file, custom).ok()) << "creates the missing directories";
  EXPECT_EQ(config_read_bytes(*file), hk::hotkey_config_text(custom));
  EXPECT_EQ(hk::load_hotkey_config(file), custom);
  EXPECT_FALSE(std::filesystem::exists(hk::replacement_temp_path(*file))) << "no temporary file left";

  // One member alone makes the reader refuse the whole file, so the load answers both defaults and
  // doesn't pair the file's Ctrl+K with a default notebook.
  write_bytes(*file, R"({"capture": "Ctrl+K"})");
  EXPECT_EQ(hk::load_hotkey_config(file), defaults) << "unusable file";
  EXPECT_TRUE(hk::save_hotkey_config(std::nullopt, custom).ok()) << "no path: nothing to write";
}

TEST(HotkeyConfigFile, FailedSaveLeavesTheOldFileIntact) {
  TempDir dir;
  std::filesystem::path file = dir.file(".hotkeys.json");
  const std::string old_bytes = hk::hotkey_config_text({"Ctrl+K", "Ctrl+M"});
  write_bytes(file, old_bytes);

  // The temporary name can't be written (a directory holds it): the old
  // file must not have been touched, and the error names the file.
  std::filesystem::create_directory(hk::replacement_temp_path(file));
  Status saved = hk::save_hotkey_config(file, {"Ctrl+A", "Ctrl+B"});
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message.find(file.string()), std::string::npos) << saved.error().message;
  EXPECT_EQ(config_read_bytes(file), old_bytes);
  std::filesystem::remove(hk::replacement_temp_path(file));

  // A directory that can't be created (its parent is a regular file).
  std::optional<std::filesystem::path> blocked = hk::hotkeys_path(file / "config");
  saved = hk::save_hotkey_config(blocked, {"Ctrl+A", "Ctrl+B"});
  ASSERT_FALSE(saved.ok());
  // The expected text is the directory, which is also the start of the blocked file's path, so the
  // check holds whether the error names the directory or the file in it.
  EXPECT_NE(saved.error().message.find((file / "config").string()), std::string::npos)
      << saved.error().message;
  EXPECT_EQ(config_read_bytes(file), old_bytes);

  // The rename fails (a directory with content holds the name): the
  // temporary file is removed again.
  std::filesystem::path occupied = dir.file("occupied");
  std::filesystem::create_directories(occupied / "inside");
  // Two results are checked because either could go wrong alone: the failure must be reported, and
  // the half-done replacement must leave nothing behind under the temporary name.
  EXPECT_FALSE(hk::replace_file(occupied, "x").ok());
  EXPECT_FALSE(std::filesystem::exists(hk::replacement_temp_path(occupied)));
}

}  // namespace
}  // namespace quorvel::testing
