/*
 * Checks how load turns a settings path into BackupSettings or a ConfigError, and which kind and
 * text each bad path yields. A test puts a file, a directory or a pipe in a fresh TempDir, calls
 * load, and unwraps the failure with error_of to compare kind, detail and display text. A path
 * with no settings file has two answers, depending on whether temporary files of a save lie beside
 * it. Where a read could block, the call runs through answered_at_once, so that a wait shows up as
 * an empty optional.
 */
#include "backup/config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <variant>
#include <vector>

#include "answered_at_once.h"
#include "backup/config/save.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::backup::config {
namespace {

namespace fs = std::filesystem;
using testing::NotAFileCase;
using testing::TempDir;

// Byte i of this key has the value i, so a decoded key can be checked against its index.
const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Nothing is escaped here: a quote in an argument would break the JSON, and a stray byte such as
// \xff reaches the disk as it is.
std::string settings_json(const std::string& key_hex, const std::string& dir) {
  return "{\n  \"key_hex\": \"" + key_hex + "\",\n  \"dir\": \"" + dir + "\"\n}";
}

// A load that succeeded is recorded as a non-fatal failure, and the default error returned then
// lets the caller's own comparisons still run.
ConfigError error_of(const std::variant<BackupSettings, ConfigError>& loaded) {
  if (const auto* error = std::get_if<ConfigError>(&loaded)) return *error;
  ADD_FAILURE() << "the settings loaded";
  return {};
}

TEST(SettingsLoadTest, ReadsTheKeyAndTheDirectoryUnchanged) {
  TempDir dir;
  std::string upper = KEY_HEX;
  // The cast keeps toupper's argument in its valid range. Only the digits a to f change, so the
  // load has to accept upper-case hex as well.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testing::write_file(dir.file(".backup.json"), settings_json(upper, " /Volumes/B"));
  auto loaded = load(dir.file(".backup.json"));
  // The message operand is evaluated only when the assertion fails, so error_of never sees a
  // successful load here.
  ASSERT_TRUE(std::holds_alternative<BackupSettings>(loaded)) << display_text(error_of(loaded));
  const BackupSettings& settings = std::get<BackupSettings>(loaded);
  EXPECT_EQ(settings.dir, " /Volumes/B");  // the blank stays
  for (size_t i = 0; i < settings.key.bytes.size(); ++i) EXPECT_EQ(settings.key.bytes[i], i);
}

TEST(SettingsLoadTest, AMissingFileIsNotSetUpUnlessASaveLeftItsTemporaryFiles) {
  TempDir dir;
  // The parent directory config is absent too, and that still counts as not set up rather than as
  // a read error.
  EXPECT_EQ(error_of(load(dir.file("config/.backup.json"))), ConfigError::not_set_up());
  EXPECT_EQ(display_text(ConfigError::not_set_up()), "还没设置备份");

  // The prefix is fixed, also for a test database's settings file.
  fs::path settings = dir.file("t.sqlite3.backup.json");
  EXPECT_EQ(error_of(load(settings)).kind, ConfigError::Kind::NotSetUp);
  // The later name is written first, yet the expected list starts with the earlier one: the order
  // follows the names, where 01JF3K sorts before 01JF3M.
  fs::path later = dir.file(".backup.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V");
  fs::path earlier = dir.file(".backup.json.tmp-01JF3K2M000000000000000000");
  testing::write_file(later);
  testing::write_file(earlier);
  ConfigError unfinished = error_of(load(settings));
  EXPECT_EQ(unfinished, ConfigError::unfinished_save({earlier, later}));
  EXPECT_EQ(display_text(unfinished),
            "上次保存备份设置没写完(2 个半成品还在:" + earlier.string() + ", " + later.string() +
                ")——别删它们,也别重新设置(那会生成一把新钥、让已有备份再也打不开);先把配置目录恢复好");

  // Beside an existing settings file the leftovers neither count nor go.
  testing::write_file(settings, settings_json(KEY_HEX, "/b"));
  EXPECT_TRUE(std::holds_alternative<BackupSettings>(load(settings)));
  EXPECT_TRUE(fs::exists(later));
}

struct BrokenCase {
  const char* name;
  std::string content;
  ConfigError::Kind kind;
  // Comparing only the start leaves the rest of the text free to vary.
  std::string detail_start;  // the detail begins with this
};

TEST(SettingsLoadTest, ABrokenFileIsReportedNeverTreatedAsMissing) {
  // A file can fail at several stages: text that is not UTF-8 is an Io error, a wrong JSON shape
  // is Invalid, and the values come last. The case with both a bad key and a blank dir expects the
  // key message, so the key is checked before the directory. Replacing the first digit by g keeps
  // the length at 64, which singles out the digit check.
  const std::vector<BrokenCase> cases = {
      {"key of 63 digits", settings_json(KEY_HEX.substr(1), "/b"), ConfigError::Kind::Invalid,
       "key_hex 不是 32 字节十六进制"},
      {"key of 65 digits", settings_json(KEY_HEX + "0", "/b"), ConfigError::Kind::Invalid,
       "key_hex 不是 32 字节十六进制"},
      {"key with a g", settings_json("g" + KEY_HEX.substr(1), "/b"), ConfigError::Kind::Invalid,
       "key_hex 不是 32 字节十六进制"},
      {"blank dir", settings_json(KEY_HEX, "   "), ConfigError::Kind::Invalid, "dir 为空"},
      {"bad key and blank dir", settings_json("x", " "), ConfigError::Kind::Invalid,
       "key_hex 不是 32 字节十六进制"},
      {"extra key", "{\"key_hex\": \"" + KEY_HEX + "\", \"dir\": \"/b\", \"x\": 1}",
       ConfigError::Kind::Invalid, "JSON 不合法:"},
      {"key given twice", "{\"key_hex\": \"" + KEY_HEX + "\", \"dir\": \"/a\", \"dir\": \"/b\"}",
       ConfigError::Kind::Invalid, "JSON 不合法:"},
      {"missing dir", "{\"key_hex\": \"" + KEY_HEX + "\"}", ConfigError::Kind::Invalid, "JSON 不合法:"},
      {"dir not a string", "{\"key_hex\": \"" + KEY_HEX + "\", \"dir\": 7}", ConfigError::Kind::Invalid,
       "JSON 不合法:"},
      {"text after the object", settings_json(KEY_HEX, "/b") + " x", ConfigError::Kind::Invalid,
       "JSON 不合法:"},
      {"an array", "[]", ConfigError::Kind::Invalid, "JSON 不合法:"},
      {"empty file", "", ConfigError::Kind::Invalid, "JSON 不合法:"},
      {"not UTF-8", settings_json(KEY_HEX, "/b\xff"), ConfigError::Kind::Io, "读备份设置失败:"},
  };
  for (const BrokenCase& c : cases) {
    TempDir dir;
    testing::write_file(dir.file(".backup.json"), c.content);
    ConfigError error = error_of(load(dir.file(".backup.json")));
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_TRUE(error.detail.starts_with(c.detail_start)) << c.name << ": " << error.detail;
  }
}

TEST(SettingsLoadTest, ASettingsPathThatIsADirectoryCannotBeRead) {
  TempDir dir;
  fs::create_directory(dir.file(".backup.json"));
  ConfigError error = error_of(load(dir.file(".backup.json")));
  EXPECT_EQ(error, ConfigError::io("读备份设置失败:Is a directory"));
  // The display text puts its own prefix before the detail, so two similar phrases follow each
  // other.
  EXPECT_EQ(display_text(error), "读写备份设置失败:读备份设置失败:Is a directory");
}

// A named pipe, a device or a socket in the file's place is refused at
// once, never waited on or read.
TEST(SettingsLoadTest, ASettingsPathThatIsNoRegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.file(".backup.json");
  // Opening a pipe for reading blocks until a writer opens it, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const NotAFileCase cases[] = {
      {"a named pipe", fifo, "命名管道"},
      {"/dev/zero", "/dev/zero", "字符设备"},
  };
  for (const NotAFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = testing::answered_at_once(fifo, [&] { return load(c.path); });
    ASSERT_TRUE(loaded.has_value()) << "the load waited on the path";
    EXPECT_EQ(error_of(*loaded),
              ConfigError::io("读备份设置失败:这不是一个普通文件,而是" + std::string(c.kind) + ",没有去读它"));
  }
  // The change of directory reads the current settings first, so it fails with the load's error.
  // The outer optional tells whether it answered, the inner result whether it succeeded.
  auto saved = testing::answered_at_once(fifo, [&] { return set_dir(fifo, dir.file("backups")); });
  ASSERT_TRUE(saved.has_value()) << "the save waited on the path";
  ASSERT_FALSE(saved->ok());
  EXPECT_EQ(saved->error(), ConfigError::io("读备份设置失败:这不是一个普通文件,而是命名管道,没有去读它"));
}

}  // namespace
}  // namespace quorvel::backup::config
