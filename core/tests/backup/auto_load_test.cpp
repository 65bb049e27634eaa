/*
 * Pins down what load makes of an automatic-backup settings file: an AutoFile, with defaults for
 * what is missing, or an AutoError whose kind separates unreadable text, a broken rule and a
 * failed read. Apart from the missing-file and named-pipe tests, the load tests write their text
 * through load_text into a temporary directory and load it from there. The small record builders
 * give well-formed entries, which a case then spoils in one place. The last test calls the file
 * name rules directly, without a file.
 */
#include "backup/automatic/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/automatic/file_names.h"
#include "answered_at_once.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::backup::automatic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

constexpr const char* ULID_SPACE = "01JF3M9Q4X7G8H2K5N6P8R0T1V";
// 32 hex digits are the 16 bytes the loader asks for. The parentheses matter: braces would make a
// string of two characters.
const std::string SALT(32, 'a');

// Another ULID gives a second name for the same space, which the repeated seq case needs.
std::string main_file(const std::string& ulid = "01JF3K2M4X7G8H2K5N6P8R0T1V") {
  return "quorvel-main-20261214T154220Z-" + ulid + ".qvbak";
}

// The loader wants seq below the file's next_seq, so a text that uses an entry sets next_seq as
// well.
json entry(const std::string& file, std::uint64_t seq, const std::string& dir = "/b") {
  return {{"file", file}, {"dir", dir}, {"salt", SALT}, {"seq", seq}};
}

// Serves for `released` and `last_retry` alike.
json released(const std::string& file, const std::string& dir = "/b") {
  return {{"file", file}, {"dir", dir}, {"why", "复验没过"}};
}

// The record with one key added or replaced.
json with(json record, const std::string& key, json value) {
  record[key] = std::move(value);
  return record;
}

// The text goes under the same name at each call, so one directory can serve several texts in
// turn.
std::variant<AutoFile, AutoError> load_text(const TempDir& dir, const std::string& text) {
  testing::write_file(dir.file(".backup-auto.json"), text);
  return load(dir.file(".backup-auto.json"));
}

TEST(AutoLoadTest, AMissingFileGivesTheDefaultsAndLeftoversAreRemoved) {
  TempDir dir;
  testing::write_file(dir.file(".backup-auto.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V"));
  testing::write_file(dir.file(".backup-auto.json.tmp-"));
  testing::write_file(dir.file(".backup.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V"));
  // The file asked for does not share the leftovers' stem, so the clean-up goes by the fixed
  // `.backup-auto.json.tmp-` prefix in the directory, and it takes the name with nothing after the
  // prefix too.
  auto loaded = load(dir.file("t.sqlite3.backup-auto.json"));
  ASSERT_TRUE(std::holds_alternative<AutoFile>(loaded));
  const AutoFile& file = std::get<AutoFile>(loaded);
  EXPECT_EQ(file, AutoFile{});
  EXPECT_FALSE(file.enabled);
  EXPECT_EQ(file.every_minutes, 1440u);
  EXPECT_EQ(file.keep, 3u);
  // The settings file's leftovers are not ours to remove; nothing is created.
  EXPECT_EQ(testing::names_in(dir.path()),
            std::set<std::string>{".backup.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V"});
}

TEST(AutoLoadTest, MissingKeysTakeTheirDefaults) {
  TempDir dir;
  EXPECT_EQ(std::get<AutoFile>(load_text(dir, "{}")), AutoFile{});
  AutoFile keep_two;
  keep_two.keep = 2;
  // Comparing the whole struct shows that giving one key leaves the others at their defaults; the
  // space and line feed around the object are accepted.
  EXPECT_EQ(std::get<AutoFile>(load_text(dir, " {\"keep\": 2}\n")), keep_two);

  // In nlohmann's brace lists, pairs that start with a string become an object, while one record
  // in braces becomes an array of one. The empty list needs json::array(), since empty braces
  // would not make an array.
  json full = {{"enabled", true},
               {"every_minutes", 60},
               {"keep", 4},
               {"next_seq", 7},
               {"last_success_at", "2026-12-14T15:42:20Z"},
               {"last_result", nullptr},
               {"ledger", {{"main", {entry(main_file(), 6)}}}},
               {"released", {released("old.qvbak")}},
               {"last_retry", json::array()}};
  auto loaded = load_text(dir, full.dump(2));
  ASSERT_TRUE(std::holds_alternative<AutoFile>(loaded)) << display_text(std::get<AutoError>(loaded));
  const AutoFile& file = std::get<AutoFile>(loaded);
  EXPECT_TRUE(file.enabled);
  EXPECT_EQ(file.every_minutes, 60u);
  EXPECT_EQ(file.next_seq, 7u);
  EXPECT_EQ(file.last_success_at, std::optional<std::string>("2026-12-14T15:42:20Z"));
  // An explicit null reads as absent.
  EXPECT_FALSE(file.last_result);
  // The outer parentheses keep the commas between the braces from splitting the macro's arguments.
  EXPECT_EQ(file.ledger.at("main"), (std::vector<LedgerEntry>{{main_file(), "/b", SALT, 6}}));
  EXPECT_EQ(file.released, (std::vector<Released>{{"old.qvbak", "/b", "复验没过"}}));
}

TEST(AutoLoadTest, ASpaceGivenTwiceInTheLedgerKeepsItsLastArray) {
  TempDir dir;
  // Written by hand, since a json object cannot hold one key twice. The second array replaces the
  // first: merged, they would list one file twice, which the loader refuses.
  std::string text = "{\"next_seq\": 9, \"ledger\": {\"main\": [" + entry(main_file(), 1).dump() +
                     "], \"main\": [" + entry(main_file(), 2).dump() + "]}}";
  auto loaded = load_text(dir, text);
  ASSERT_TRUE(std::holds_alternative<AutoFile>(loaded)) << display_text(std::get<AutoError>(loaded));
  EXPECT_EQ(std::get<AutoFile>(loaded).ledger.at("main").at(0).seq, 2u);
}

struct UnreadableCase {
  const char* name;
  // Raw text, because malformed JSON and repeated keys cannot be built as a json value.
  std::string text;
};

TEST(AutoLoadTest, TextThatIsNoAutoFileIsUnreadable) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  const std::vector<UnreadableCase> cases = {
      {"not JSON", "enabled"},
      {"text after the object", "{} {}"},
      {"unknown key at the top", "{\"enabled\": true, \"colour\": 1}"},
      {"unknown key in a ledger entry",
       json{{"next_seq", 9}, {"ledger", {{"main", {with(entry(main_file(), 1), "x", 1)}}}}}.dump()},
      {"unknown key in a released entry",
       json{{"released", {with(released("a.qvbak"), "x", 1)}}}.dump()},
      {"ledger entry without seq", json{{"ledger", {{"main", {json{{"file", main_file()}, {"dir", "/b"}, {"salt", SALT}}}}}}}.dump()},
      {"key given twice at the top", "{\"keep\": 2, \"keep\": 3}"},
      {"key given twice in a released entry",
       "{\"released\": [{\"file\": \"a\", \"dir\": \"/b\", \"why\": \"w\", \"why\": \"v\"}]}"},
      {"every_minutes beyond 32 bits", "{\"every_minutes\": 4294967296}"},
      {"keep with a fraction", "{\"keep\": 2.5}"},
      {"negative next_seq", "{\"next_seq\": -1}"},
      {"enabled as a string", "{\"enabled\": \"yes\"}"},
      {"ledger as an array", "{\"ledger\": []}"},
  };
  for (const UnreadableCase& c : cases) {
    TempDir dir;
    auto loaded = load_text(dir, c.text);
    ASSERT_TRUE(std::holds_alternative<AutoError>(loaded)) << c.name;
    const AutoError& error = std::get<AutoError>(loaded);
    EXPECT_EQ(error.kind, AutoError::Kind::Unreadable) << c.name;
    // Only the fixed start of the sentence is pinned; what follows the colon is left free.
    EXPECT_TRUE(error.detail.starts_with("JSON 不合法或有不认识的字段:")) << c.name << ": " << error.detail;
  }
}

// A named pipe in the file's place is refused at once, never waited on.
TEST(AutoLoadTest, ANamedPipeInTheFilesPlaceIsRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.file(".backup-auto.json");
  // No writer has the pipe open, so an ordinary blocking open for reading would wait here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loaded = testing::answered_at_once(fifo, [&] { return load(fifo); });
  ASSERT_TRUE(loaded.has_value()) << "the load waited on the pipe";
  ASSERT_TRUE(std::holds_alternative<AutoError>(*loaded));
  EXPECT_EQ(std::get<AutoError>(*loaded).kind, AutoError::Kind::Io);
  EXPECT_EQ(std::get<AutoError>(*loaded).detail, "读自动备份设置失败:这不是一个普通文件,而是命名管道,没有去读它");
}

struct InvalidCase {
  const char* name;
  // A json value is enough here, since these files parse and fail only on what their values say.
  json file;
  std::string detail;
};

TEST(AutoLoadTest, ValuesThatBreakARuleAreInvalidFirstRuleFirst) {
  // Well formed, but for a space whose id starts with 01JF3M9Q, so it can fail only on belonging
  // to `main`.
  std::string ulid_file = "quorvel-01JF3M9Q-20261214T154220Z-01JF3K2M4X7G8H2K5N6P8R0T1V.qvbak";
  json many = json::array();
  // One more than the bound of 50, so the count is the rule that breaks; the same list is loaded
  // again below as `last_retry`.
  for (int i = 0; i < 51; ++i) many.push_back(released("f" + std::to_string(i)));
  // Where two rules lie close, a case keeps clear of the other one: the repeated seq uses two file
  // names, and the repeated file uses seq 1 and 2. The first case breaks two rules on purpose and
  // expects the sentence of the first. A directory of a single space counts as none, and seq 1
  // with next_seq 1 shows that the bound is strict.
  const std::vector<InvalidCase> cases = {
      {"every_minutes 0 before keep 1", {{"every_minutes", 0}, {"keep", 1}}, "every_minutes 至少是 1"},
      {"keep 1", {{"keep", 1}},
       "keep 至少是 2(留 1 份等于每次把该空间的历史删光,而新产出那份可能恰好是数据被删之后的空库)"},
      {"released file with a slash", {{"released", {released("a/b")}}},
       "交还清单里的文件名不是单纯的文件名:a/b"},
      {"retry entry without directory", {{"last_retry", {released("a", " ")}}}, "交还清单里 a 没有目录"},
      {"51 released entries", {{"released", many}}, "交还清单有 51 条,超过上界 50"},
      {"ledger file with a slash", {{"next_seq", 9}, {"ledger", {{"main", {entry("x/" + main_file(), 1)}}}}},
       "账里的文件名不是单纯的文件名:x/" + main_file()},
      {"ledger file of another space", {{"next_seq", 9}, {"ledger", {{"main", {entry(ulid_file, 1)}}}}},
       "账里的 " + ulid_file + " 不符合空间 main 的备份文件命名形"},
      {"short salt", {{"next_seq", 9}, {"ledger", {{"main", {with(entry(main_file(), 1), "salt", "ab")}}}}},
       "账里 " + main_file() + " 的 salt 不是 16 字节十六进制"},
      {"ledger entry without directory", {{"next_seq", 9}, {"ledger", {{"main", {entry(main_file(), 1, "")}}}}},
       "账里 " + main_file() + " 没有落点目录"},
      {"seq twice in one space",
       {{"next_seq", 9}, {"ledger", {{"main", {entry(main_file(), 1), entry(main_file("01JF3K2M4X7G8H2K5N6P8R0T1W"), 1)}}}}},
       "空间 main 的账里 seq 1 重复了"},
      {"seq equal to next_seq", {{"next_seq", 1}, {"ledger", {{"main", {entry(main_file(), 1)}}}}},
       "账里 seq 1 不小于 next_seq 1 —— 序号回退过,产出先后不可信了"},
      {"one file twice in one space",
       {{"next_seq", 9}, {"ledger", {{"main", {entry(main_file(), 1), entry(main_file(), 2)}}}}},
       main_file() + " 在同一个空间的账里出现了两次"},
  };
  for (const InvalidCase& c : cases) {
    TempDir dir;
    auto loaded = load_text(dir, c.file.dump());
    // An ASSERT that fails leaves the whole test, so the cases after it do not run; the name tells
    // which one stopped it.
    ASSERT_TRUE(std::holds_alternative<AutoError>(loaded)) << c.name;
    EXPECT_EQ(std::get<AutoError>(loaded), (AutoError{AutoError::Kind::Invalid, c.detail})) << c.name;
  }

  // 51 entries to try again have no bound.
  TempDir dir;
  EXPECT_TRUE(std::holds_alternative<AutoFile>(load_text(dir, json{{"last_retry", many}}.dump())));
}

TEST(AutoLoadTest, AFileUnderTwoSpacesNamesTheSpaceVisitedFirst) {
  // Two spaces whose ids share their first 8 characters share the naming
  // form; ledger keys are visited in byte order.
  TempDir dir;
  // Parts from ULID_SPACE at the ninth character, where Z sorts after 4.
  const std::string later_space = "01JF3M9QZZZZZZZZZZZZZZZZZZ";
  std::string shared = "quorvel-01JF3M9Q-20261214T154220Z-01JF3K2M4X7G8H2K5N6P8R0T1V.qvbak";
  // The later space is written first, yet the sentence expected below names ULID_SPACE first, so
  // the order of the text does not decide.
  std::string text = "{\"next_seq\": 9, \"ledger\": {\"" + later_space + "\": [" + entry(shared, 1).dump() +
                     "], \"" + ULID_SPACE + "\": [" + entry(shared, 2).dump() + "]}}";
  auto loaded = load_text(dir, text);
  ASSERT_TRUE(std::holds_alternative<AutoError>(loaded));
  EXPECT_EQ(std::get<AutoError>(loaded).detail,
            shared + " 同时记在空间 " + ULID_SPACE + " 与 " + later_space + " 名下");

  // The same name in another directory is another file.
  text = "{\"next_seq\": 9, \"ledger\": {\"" + later_space + "\": [" + entry(shared, 1, "/c").dump() +
         "], \"" + ULID_SPACE + "\": [" + entry(shared, 2).dump() + "]}}";
  EXPECT_TRUE(std::holds_alternative<AutoFile>(load_text(dir, text)));
}

TEST(FileNamesTest, AutomaticBackupNamesBelongToOneSpace) {
  struct Case {
    const char* name;
    const char* space;
    bool belongs;
  };
  // A space with a ULID for its id appears in the name by its first eight characters. The ULID at
  // the end may not start with 8, because 26 characters of 5 bits make 130 and a ULID has 128,
  // which leaves 7 as the highest first character. The other refusals cover lower case, a wrong
  // separator, a date one digit short, text after the ULID and an extension in capitals.
  const Case cases[] = {
      {"quorvel-main-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak", "main", true},
      {"quorvel-01JF3K2M-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak", "01JF3K2M4X7G8H2K5N6P8R0T1V", true},
      {"quorvel-01JF3K2M-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak", "main", false},
      {"quorvel-main-20261214T154220Z-81JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak", "main", false},
      {"quorvel-main-20261214T154220Z-01jf3m9q4x7g8h2k5n6p8r0t1v.qvbak", "main", false},
      {"quorvel-main-20261214X154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak", "main", false},
      {"quorvel-main-2026121T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak", "main", false},
      {"quorvel-main-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V-x.qvbak", "main", false},
      {"quorvel-main-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.QVBAK", "main", false},
      {"quorvel-.qvbak", "main", false},
  };
  for (const Case& c : cases) EXPECT_EQ(file_belongs_to_space(c.name, c.space), c.belongs) << c.name;

  // Only the exact names "." and ".." are refused for their dots, so "..a" is plain; a backslash
  // counts as a separator just as a slash does.
  for (const char* plain : {"a.qvbak", "..a", "a b"}) EXPECT_TRUE(is_plain_basename(plain)) << plain;
  for (const char* not_plain : {"", ".", "..", "a/b", "a\\b", "/"}) {
    EXPECT_FALSE(is_plain_basename(not_plain)) << not_plain;
  }
}

}  // namespace
}  // namespace quorvel::backup::automatic
