// Writing the automatic-backup state and the schedule: the stored bytes,
// the read-back, a save killed half-way, when a run is due and how times
// are written.
#include "backup/automatic/save.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "backup/automatic/load.h"
#include "backup/automatic/schedule.h"
#include "spaces/spaces_fixture.h"
#include "support/child_process.h"

namespace quorvel::backup::automatic::auto_save {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Runs save and load against a file in a temporary directory, and due, stamp and parse_stamp
// against fixed instants. full_state supplies the populated AutoFile that two of the save tests
// write and expect load to return unchanged. The interrupted save runs in a child process through
// steps::save, whose halt callback stops it part-way. Directory listings then show whether a
// temporary file stayed beside the state. The schedule tests touch no files and, apart from one
// stamp_now call, do not depend on the real clock.
constexpr const char* ULID_SPACE = "01JF3K2M4N5P6Q7R8S9T0VWXYZ";
constexpr const char* MAIN_FILE = "quorvel-main-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak";
constexpr const char* ULID_FILE = "quorvel-01JF3K2M-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1W.qvbak";

// "main" holds two entries with the same file name in different directories, so a read-back that
// merged entries by name would not compare equal. The seq values 5, 3 and 6 stay below next_seq,
// 7. last_result and last_retry keep their defaults, which the layout test expects as null and [].
AutoFile full_state() {
  AutoFile file;
  file.enabled = true;
  file.every_minutes = 60;
  file.keep = 4;
  file.next_seq = 7;
  file.last_success_at = "2026-12-14T15:42:20.12Z";
  file.ledger[ULID_SPACE] = {{ULID_FILE, "/b", std::string(32, 'a'), 5}};
  file.ledger["main"] = {{MAIN_FILE, "/b", std::string(32, '0'), 3}, {MAIN_FILE, "/c", std::string(32, 'f'), 6}};
  file.released = {{"x.qvbak", "/old", "备份落点改过了"}};
  return file;
}

TEST(AutoSaveTest, SaveWritesTheStoredLayoutOwnerOnlyAndItReadsBackEqual) {
  TempDir dir;
  const fs::path path = dir.file("config/.backup-auto.json");
  ASSERT_TRUE(save(path, AutoFile{}).ok());
  // The whole file is compared: a default state still writes its null and empty members, and no
  // newline follows the closing brace.
  EXPECT_EQ(testing::read_file(path),
            "{\n  \"enabled\": false,\n  \"every_minutes\": 1440,\n  \"keep\": 3,\n  \"next_seq\": 0,\n"
            "  \"last_success_at\": null,\n  \"last_result\": null,\n  \"ledger\": {},\n  \"released\": [],\n"
            "  \"last_retry\": []\n}");

  const AutoFile file = full_state();
  ASSERT_TRUE(save(path, file).ok());
  const std::string text = testing::read_file(path);
  EXPECT_TRUE(text.starts_with(
            "{\n  \"enabled\": true,\n  \"every_minutes\": 60,\n  \"keep\": 4,\n  \"next_seq\": 7,\n"
            "  \"last_success_at\": \"2026-12-14T15:42:20.12Z\",\n  \"last_result\": null,\n"))
      << text;
  // Ledger keys in byte order (digits before letters), entries' keys in
  // their order, one level further in.
  EXPECT_NE(text.find("  \"ledger\": {\n    \"01JF3K2M4N5P6Q7R8S9T0VWXYZ\": [\n      {\n        \"file\": \"" +
                      std::string(ULID_FILE) + "\",\n        \"dir\": \"/b\",\n        \"salt\": \"" +
                      std::string(32, 'a') + "\",\n        \"seq\": 5\n      }\n    ],\n    \"main\": ["),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("  \"last_retry\": []\n}"));
  // Checked after the second save, so replacing an existing file has to end owner-only too.
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(load(path), (std::variant<AutoFile, AutoError>(file)));
  EXPECT_EQ(testing::names_in(path.parent_path()), std::set<std::string>{".backup-auto.json"});
}

TEST(AutoSaveTest, AFailedSaveIsIoAndLeavesTheOldFile) {
  TempDir dir;
  // A non-empty directory holds the target name, and a regular file cannot be renamed over a
  // directory, so the save gets as far as publishing and fails there.
  fs::create_directory(dir.file(".backup-auto.json"));
  testing::write_file(dir.file(".backup-auto.json") / "inside", "kept");
  auto saved = save(dir.file(".backup-auto.json"), AutoFile{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, AutoError::Kind::Io);
  EXPECT_TRUE(saved.error().detail.starts_with("发布自动备份设置失败:")) << saved.error().detail;
  // The failed save has to remove its own temporary file.
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{".backup-auto.json"});
  EXPECT_EQ(display_text(saved.error()), "读写自动备份设置失败:" + saved.error().detail);
}

TEST(AutoSaveTest, ASaveKilledBeforeItsRenameLeavesTheOldStateThatTheNextLoadReads) {
  TempDir dir;
  const fs::path path = dir.file(".backup-auto.json");
  const AutoFile old = full_state();
  ASSERT_TRUE(save(path, old).ok());
  {
    // The kill comes while the child is halted inside the save, so no cleanup code of the child
    // can run.
    testing::Child child([&](const testing::Child::Halt& halt) { (void)steps::save(path, AutoFile{}, halt); });
    ASSERT_TRUE(child.wait_until_halted());
    child.kill();
  }
  EXPECT_EQ(testing::names_in(dir.path()).size(), 2u);  // the killed save's temporary file
  // This load also clears the leftover, as the next listing shows, so the count of two has to be
  // taken before it.
  EXPECT_EQ(load(path), (std::variant<AutoFile, AutoError>(old)));
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{".backup-auto.json"});
}

TEST(AutoScheduleTest, DueCountsTheIntervalToTheNanosecondAndNeverWaitsForAClockSetBack) {
  const WallTime last = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14).time_since_epoch());
  struct Case {
    const char* what;
    std::optional<WallTime> last;
    WallTime now;
    bool due;
  };
  // A last time later than now is due at once; otherwise a clock set back by a day would hold runs
  // off for that day. An equal time is not in the future, so it waits out the interval.
  const Case cases[] = {
      {"no last time", std::nullopt, last, true},
      {"the last time a second in the future", last, last - 1s, true},
      {"exactly the interval", last, last + 60min, true},
      {"a nanosecond short", last, last + 60min - 1ns, false},
      {"just after the last", last, last, false},
  };
  for (const Case& c : cases) EXPECT_EQ(due(c.now, c.last, 60), c.due) << c.what;
}

TEST(AutoScheduleTest, StampsAreRfc3339InUtcWithTheFractionOnlyWhenThereIsOne) {
  const WallTime midnight = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14).time_since_epoch());
  struct Case {
    WallTime time;
    std::string text;
  };
  // Trailing zeros of the fraction are dropped: 120 ms gives .12, while 1 ns needs all nine
  // digits.
  const Case cases[] = {
      {midnight + 15h + 42min + 20s, "2026-12-14T15:42:20Z"},
      {midnight + 15h + 42min + 20s + 120ms, "2026-12-14T15:42:20.12Z"},
      {midnight + 1ns, "2026-12-14T00:00:00.000000001Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp(c.time), c.text);
    EXPECT_EQ(parse_stamp(c.text), c.time) << c.text;
  }
  // The offset is subtracted: 16:42:20 at +01:00 is 15:42:20 UTC.
  EXPECT_EQ(parse_stamp("2026-12-14T16:42:20+01:00"), midnight + 15h + 42min + 20s);
  // A time, an offset and a real month are required, and nothing may follow the Z.
  for (const char* bad : {"", "2026-12-14", "2026-12-14T15:42:20", "2026-13-01T00:00:00Z", "2026-12-14T15:42:20Zx"}) {
    EXPECT_FALSE(parse_stamp(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_stamp(stamp_now()).has_value());
  const std::uint8_t salt[] = {0x00, 0x0f, 0xa0, 0xff};
  // Two lowercase digits per byte with leading zeros kept, so 0x0f gives "0f".
  EXPECT_EQ(hex_salt(salt), "000fa0ff");
}

}  // namespace
}  // namespace quorvel::backup::automatic::auto_save
