/*
 * Checks the device roster by writing through set_device_alias or plain SQL and reading back
 * through device_roster. Most tests compare a snapshot taken before a call with one taken after,
 * which is how a repeated or refused write is shown to leave the space untouched. The op log lines
 * tell which calls were recorded.
 */
#include "identity/device_roster.h"

#include <gtest/gtest.h>

#include "support/test_space.h"

namespace quorvel::identity {
namespace {

using testing::TestSpace;

constexpr const char* kA = "01HAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kB = "01HBBBBBBBBBBBBBBBBBBBBBBB";

// value_json goes in as it stands, so a text alias must bring its own JSON quotes and a cleared
// one is the bare word null.
std::string alias_op(const char* device, const char* value_json) {
  return std::string("device ") + device + " set_field {\"field\":\"alias\",\"value\":" + value_json + "}";
}

TEST(DeviceRosterTest, ListsEveryRowByDeviceId) {
  TestSpace space;
  EXPECT_TRUE(device_roster(space.conn)->empty());
  // kB is inserted first although kA sorts lower, so plain insertion order would fail the checks
  // below.
  testing::must_exec(space.conn, std::string("INSERT INTO device_profile VALUES ('") + kB + "', 'aaa 先命名'), ('" + kA + "', NULL)");
  auto roster = device_roster(space.conn);
  ASSERT_TRUE(roster.ok());
  ASSERT_EQ(roster->size(), 2u);
  EXPECT_EQ((*roster)[0].device_id, kA);
  EXPECT_FALSE((*roster)[0].alias.has_value());
  EXPECT_EQ((*roster)[1].device_id, kB);
  EXPECT_EQ((*roster)[1].alias, "aaa 先命名");
}

TEST(DeviceRosterTest, SettingTrimsAndRepeatingWritesNothing) {
  TestSpace space;
  // Blanks and the newline go from both ends, while the space inside the name stays.
  ASSERT_TRUE(set_device_alias(space.conn, space.clock, kA, std::string("  书房 Mac \n")).ok());
  EXPECT_EQ((*device_roster(space.conn))[0].alias, "书房 Mac");
  auto after_first = testing::snapshot(space.conn);
  ASSERT_TRUE(set_device_alias(space.conn, space.clock, kA, std::string("书房 Mac")).ok());
  EXPECT_EQ(testing::snapshot(space.conn), after_first);
  EXPECT_EQ(testing::op_lines(space.conn), (std::vector<std::string>{alias_op(kA, "\"书房 Mac\"")}));
}

TEST(DeviceRosterTest, BlankClearsTheNameAndKeepsTheRow) {
  TestSpace space;
  // With a name: the row stays with NULL and a null op is written.
  ASSERT_TRUE(set_device_alias(space.conn, space.clock, kA, std::string("旧名")).ok());
  // U+3000 is the ideographic space; trimming ASCII blanks alone would leave it behind as a name.
  ASSERT_TRUE(set_device_alias(space.conn, space.clock, kA, std::string(" \u3000 ")).ok());
  // Already NULL: nothing happens.
  auto cleared = testing::snapshot(space.conn);
  ASSERT_TRUE(set_device_alias(space.conn, space.clock, kA, std::nullopt).ok());
  EXPECT_EQ(testing::snapshot(space.conn), cleared);
  // No row at all: a NULL row is created and announced.
  ASSERT_TRUE(set_device_alias(space.conn, space.clock, kB, std::nullopt).ok());

  auto roster = *device_roster(space.conn);
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_FALSE(roster[0].alias.has_value());
  EXPECT_FALSE(roster[1].alias.has_value());
  // Four calls leave three ops: clearing the already NULL alias of kA logs nothing, but kB logs a
  // null because its row is new.
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{alias_op(kA, "\"旧名\""), alias_op(kA, "null"), alias_op(kB, "null")}));
}

TEST(DeviceRosterTest, RefusalsChangeNothing) {
  std::string two_hundred(200, 'x');
  // The limit counts bytes, not characters: 67 characters of three UTF-8 bytes each make 201.
  std::string sixty_seven;
  for (int i = 0; i < 67; ++i) sixty_seven += "名";  // 201 bytes
  struct Case {
    std::string device;
    std::optional<std::string> alias;
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {kA, two_hundred, nullptr},
      {kA, std::string(201, 'x'), "device alias 超长(201 字节 > 上限 200)"},
      {kA, sixty_seven, "device alias 超长(201 字节 > 上限 200)"},
      {"01haaaaaaaaaaaaaaaaaaaaaaa", std::string("x"), "设备 id 非规范形(须 26 位 ULID):01haaaaaaaaaaaaaaaaaaaaaaa"},
      {"01HAAAAAAAAAAAAAAAAAAAAAA", std::string("x"), "设备 id 非规范形(须 26 位 ULID):01HAAAAAAAAAAAAAAAAAAAAAA"},
      {"01HAAAAAAAAAAAAAAAAAAAAAAI", std::string("x"), "设备 id 非规范形(须 26 位 ULID):01HAAAAAAAAAAAAAAAAAAAAAAI"},
  };
  // Each case gets its own space, since the accepted one changes the alias.
  for (const auto& c : cases) {
    TestSpace space;
    // The upper-case form is in the roster; a lower-case id is still refused.
    testing::must_exec(space.conn, std::string("INSERT INTO device_profile VALUES ('") + kA + "', 'x')");
    auto before = testing::snapshot(space.conn);
    Status s = set_device_alias(space.conn, space.clock, c.device, c.alias);
    // Exactly 200 bytes is still allowed. This case replaces the alias 'x', so it must skip the
    // unchanged check below.
    if (c.expected == nullptr) {
      EXPECT_TRUE(s.ok()) << c.device;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.device;
    EXPECT_EQ(s.error().message, c.expected);
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

}  // namespace
}  // namespace quorvel::identity
