// Writing the backup settings: the stored bytes, the one creation of the
// file, the change of its directory, and saves that fail or are killed
// half-way, none of which may lose or replace the key.
#include "backup/config/save.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "backup/config/load.h"
#include "base/hex.h"
#include "spaces/spaces_fixture.h"
#include "support/child_process.h"

namespace quorvel::backup::config::settings_save {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The hex text of key_of(0), so that one key can be given as text or as bytes.
const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Consecutive byte values from first on, so keys with different starts differ in every byte:
// key_of(0) runs from 0x00 to 0x1f, key_of(0x40) from 0x40 to 0x5f.
BackupKey key_of(std::uint8_t first) {
  BackupKey key;
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Returns a default error after noting the failure, because gtest's fatal assertions can't be used
// in a function that returns a value.
ConfigError error_of(const std::variant<BackupSettings, ConfigError>& loaded) {
  if (const auto* error = std::get_if<ConfigError>(&loaded)) return *error;
  ADD_FAILURE() << "the settings loaded";
  return {};
}

// The names in a directory that begin with the temporary prefix.
std::set<std::string> leftovers_in(const fs::path& dir) {
  std::set<std::string> found;
  for (const std::string& name : testing::names_in(dir)) {
    if (name.starts_with(TEMP_PREFIX)) found.insert(name);
  }
  return found;
}

TEST(SettingsSaveTest, CreateWritesTheStoredLayoutOwnerOnlyAndItReadsBack) {
  TempDir dir;
  const fs::path path = dir.file("config/.backup.json");  // the directory is made
  auto created = create(path, "/Volumes/备份 \"B\"", key_of(0));
  ASSERT_TRUE(created.ok()) << display_text(created.error());
  EXPECT_EQ(*created, key_of(0));
  // The exact bytes are fixed: key_hex comes first, quotes in the directory are escaped, the
  // Chinese characters stay plain UTF-8, and no newline follows the closing brace.
  EXPECT_EQ(testing::read_file(path),
            "{\n  \"key_hex\": \"" + KEY_HEX + "\",\n  \"dir\": \"/Volumes/备份 \\\"B\\\"\"\n}");
  // The key stands in the file as readable hex, so group and others get no access.
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_TRUE(leftovers_in(path.parent_path()).empty());
  // The expected value is wrapped in the variant type so that both sides of the comparison have
  // the same type.
  EXPECT_EQ(load(path), (std::variant<BackupSettings, ConfigError>(BackupSettings{"/Volumes/备份 \"B\"", key_of(0)})));

  // Once set up, a second creation is refused and the key stays.
  auto again = create(path, "/elsewhere", key_of(9));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ConfigError::invalid("已经设置过备份了,不能重复生成钥"));
  EXPECT_EQ(std::get<BackupSettings>(load(path)).key, key_of(0));
}

// A creation must stop at whatever load reports as an error other than a missing setup. A fresh
// key written over such a state would lose the old one, which existing backups still need.
TEST(SettingsSaveTest, CreateNeverReplacesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    ConfigError::Kind kind;
  };
  // The first case has a key of 63 digits. In the second the temporary files hold no valid record,
  // so their names alone are enough to make the state an unfinished save.
  const std::vector<Case> cases = {
      {"an invalid settings file", {{".backup.json", "{\"key_hex\": \"" + KEY_HEX.substr(1) + "\", \"dir\": \"/b\"}"}},
       ConfigError::Kind::Invalid},
      {"two leftovers of a first save",
       {{".backup.json.tmp-01JF3K2M000000000000000000", "a"}, {".backup.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V", "b"}},
       ConfigError::Kind::UnfinishedSave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, content] : c.files) testing::write_file(dir.file(name), content);
    const auto before = testing::names_in(dir.path());
    auto created = create(dir.file(".backup.json"), "/b", key_of(0));
    ASSERT_FALSE(created.ok());
    // This load runs after the refused creation, so it also shows that the state still gives the
    // same answer.
    EXPECT_EQ(created.error(), error_of(load(dir.file(".backup.json"))));
    EXPECT_EQ(created.error().kind, c.kind);
    EXPECT_EQ(testing::names_in(dir.path()), before);
    for (const auto& [name, content] : c.files) EXPECT_EQ(testing::read_file(dir.file(name)), content);
  }
}

TEST(SettingsSaveTest, SetDirChangesOnlyTheDirectoryAndCopiesTheKeyTextAsStored) {
  TempDir dir;
  const fs::path path = dir.file(".backup.json");
  std::string upper = KEY_HEX;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The members stand in the other order and on one line. The save rewrites them in the stored
  // layout but keeps the upper-case digits, so the key text is carried over and not decoded and
  // encoded again.
  testing::write_file(path, "{\"dir\": \"/old\", \"key_hex\": \"" + upper + "\"}");
  ASSERT_TRUE(set_dir(path, "/new").ok());
  EXPECT_EQ(testing::read_file(path), "{\n  \"key_hex\": \"" + upper + "\",\n  \"dir\": \"/new\"\n}");
  EXPECT_EQ(testing::mode_of(path), 0600u);

  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no settings file
    fs::path new_dir;
    std::string detail_prefix;
  };
  // Without a settings file there is no key to keep, so the change fails as a read error instead
  // of creating a file. The last case has a good file but a new path with the byte 0xff, which
  // never occurs in UTF-8 and so can't be stored in the JSON.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, "/new", "读备份设置失败:"},
      {"not the record", "{\"key_hex\": \"" + KEY_HEX + "\"}", "/new", "JSON 不合法:"},
      {"a directory that is not UTF-8", "{\"key_hex\": \"" + KEY_HEX + "\", \"dir\": \"/b\"}", "/b\xff",
       "备份目录路径不是合法 UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir other;
    const fs::path settings = other.file(".backup.json");
    if (c.content) testing::write_file(settings, *c.content);
    auto changed = set_dir(settings, c.new_dir);
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(changed.error().detail.starts_with(c.detail_prefix)) << changed.error().detail;
    // A refused change must leave the old text byte for byte; without a file there is nothing to
    // compare.
    if (c.content) {
      EXPECT_EQ(testing::read_file(settings), *c.content);
    }
    EXPECT_TRUE(leftovers_in(other.path()).empty());
  }
}

TEST(SettingsSaveTest, AFailedSaveLeavesNoTemporaryFileAndTheOldFile) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*arrange)(const fs::path& dir);
    fs::path settings;  // relative to the directory
    std::string detail_prefix;
  };
  // The failures lie at opposite ends of a save. A file can't be renamed over a directory, so the
  // first case fails only at publishing, when a temporary file has to be removed again. In the
  // second, config is a regular file, so its directory can't be made and nothing gets written.
  const Case cases[] = {
      {"the rename meets a non-empty directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / ".backup.json");
         testing::write_file(dir / ".backup.json" / "inside", "kept");
       }, ".backup.json",
       "发布备份设置失败:"},
      {"the directory can't be made", [](const fs::path& dir) { testing::write_file(dir / "config", "a file"); },
       "config/.backup.json", "建配置目录失败:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.arrange(dir.path());
    const auto before = testing::names_in(dir.path());
    auto saved = save(dir.path() / c.settings, OnDisk{KEY_HEX, "/b"});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, ConfigError::Kind::Io);
    EXPECT_TRUE(saved.error().detail.starts_with(c.detail_prefix)) << saved.error().detail;
    // The listing is taken after arrange, so an equal one means that the save added and removed no
    // name at this level.
    EXPECT_EQ(testing::names_in(dir.path()), before);
  }
  // A bare file name has an empty parent path. It is refused, not taken as relative to the working
  // directory.
  EXPECT_EQ(save("relative-without-parent.json", OnDisk{KEY_HEX, "/b"}).error(),
            ConfigError::io("配置路径没有父目录"));
}

TEST(SettingsSaveTest, ASaveKilledBeforeItsRenameLosesNeitherTheOldFileNorTheNewKey) {
  // Shares no byte with KEY_HEX, so the old and the new key can't be mistaken for each other.
  const std::string new_key = hex_lower(key_of(0x40).bytes);
  for (bool first_save : {false, true}) {
    SCOPED_TRACE(first_save ? "the first save" : "a later save");
    TempDir dir;
    const fs::path path = dir.file(".backup.json");
    if (!first_save) {
      ASSERT_TRUE(save(path, OnDisk{KEY_HEX, "/old"}).ok());
    }
    const std::string before = first_save ? "" : testing::read_file(path);
    {
      // The child runs the save up to its halt and is killed there, so neither the rename nor any
      // cleanup after it takes place.
      testing::Child child([&](const testing::Child::Halt& halt) {
        (void)steps::save(path, OnDisk{new_key, "/new"}, halt);
      });
      ASSERT_TRUE(child.wait_until_halted());
      child.kill();
    }
    auto loaded = load(path);
    // With an old settings file in place the load keeps answering from it, so the checks of the
    // leftover below apply to the first save only.
    if (!first_save) {
      EXPECT_EQ(testing::read_file(path), before);
      EXPECT_EQ(std::get<BackupSettings>(loaded).dir, "/old");
      continue;
    }
    ConfigError unfinished = error_of(loaded);
    ASSERT_EQ(unfinished.kind, ConfigError::Kind::UnfinishedSave);
    // Asserted, not just expected, because the next step reads element 0.
    ASSERT_EQ(unfinished.leftovers.size(), 1u);
    // The leftover holds the only copy of the new key, whole.
    auto record = parse_on_disk(testing::read_file(unfinished.leftovers[0]));
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(record->key_hex, new_key);
    // Nothing starts over: a creation is refused with the same error.
    auto again = create(path, "/again", key_of(1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), unfinished);
  }
}

// Two draws of 32 random bytes agree by chance once in 2^256 runs, so an equal pair means that the
// source repeats itself.
TEST(SettingsSaveTest, RandomKeysAreDrawnAnew) {
  auto first = random_key();
  auto second = random_key();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, BackupKey{});
}

}  // namespace
}  // namespace quorvel::backup::config::settings_save
