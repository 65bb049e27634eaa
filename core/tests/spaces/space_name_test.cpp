/*
 * Exercises naming a space and moving an older name out of sync_meta into the profile, on a fresh
 * database for each case. The tests read back the stored name and the op lines, and compare
 * snapshots taken before and after a call: equal snapshots are the proof that a refused or
 * repeated call wrote nothing.
 */
#include "spaces/space_name.h"

#include <gtest/gtest.h>

#include "support/test_space.h"

namespace quorvel::spaces {
namespace {

using testing::TestSpace;

// The value is spliced in verbatim, so callers pass a complete JSON literal including its quotes,
// as in "\"工作\"".
std::string name_op(const char* value_json) {
  return std::string("space profile set_field {\"field\":\"name\",\"value\":") + value_json + "}";
}

TEST(SpaceNameTest, SetTrimsStoresAndAnnouncesOnce) {
  TestSpace space;
  EXPECT_FALSE(space_name(space.conn)->has_value());
  ASSERT_TRUE(set_space_name(space.conn, space.clock, "  工作  ").ok());
  EXPECT_EQ(*space_name(space.conn), "工作");
  // Taken after the first set: the second input trims to the same 工作, so it must succeed, change
  // nothing and leave a single op line.
  auto named = testing::snapshot(space.conn);
  ASSERT_TRUE(set_space_name(space.conn, space.clock, "工作\n").ok());
  EXPECT_EQ(testing::snapshot(space.conn), named);
  EXPECT_EQ(testing::op_lines(space.conn), (std::vector<std::string>{name_op("\"工作\"")}));
}

TEST(SpaceNameTest, RefusalsWriteNothing) {
  // The blank case ends in U+3000, the ideographic space, so trimming has to cover more than
  // ASCII. The limit counts bytes and 200 is still allowed, which makes 201 the shortest refused
  // length.
  struct Case {
    std::string name;
    const char* expected;
  } cases[] = {
      {" \t\u3000", "空间名不能为空"},
      {"", "空间名不能为空"},
      {std::string(201, 'n'), "space name 超长(201 字节 > 上限 200)"},
  };
  for (const auto& c : cases) {
    TestSpace space;
    auto before = testing::snapshot(space.conn);
    Status s = set_space_name(space.conn, space.clock, c.name);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.expected);
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

TEST(SpaceNameTest, HealingMovesTheLegacyName) {
  struct Case {
    const char* what;
    std::optional<std::string> legacy;   // sync_meta space_name, or none
    std::optional<std::string> profile;  // name already in the profile
    const char* error;                   // nullptr: healed
    std::optional<std::string> name_after;
    std::vector<std::string> ops_after;
  } cases[] = {
      {"nothing to heal", std::nullopt, std::string("现名"), nullptr, std::string("现名"), {}},
      {"blank legacy value is only removed", std::string("  "), std::string("现名"), nullptr,
       std::string("现名"), {}},
      {"canonical legacy value wins and is announced", std::string("旧名"), std::string("现名"),
       nullptr, std::string("旧名"), {name_op("\"旧名\"")}},
      {"announced even when unchanged", std::string("同名"), std::string("同名"), nullptr,
       std::string("同名"), {name_op("\"同名\"")}},
      {"trailing blank refuses the open", std::string("旧名 "), std::nullopt,
       "遗留空间名不符线上规范,拒绝开库(手工处理后重试):space name 带首尾空白(非规范):\"旧名 \"",
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    // Rows are seeded with plain SQL, not set_space_name, so the setup announces nothing and
    // ops_after lists only what healing wrote.
    if (c.profile) {
      ASSERT_TRUE(space.conn.execute("INSERT INTO space_profile (key, name) VALUES ('profile', ?1)", *c.profile).ok());
    }
    if (c.legacy) {
      ASSERT_TRUE(space.conn.execute("INSERT INTO sync_meta (key, value) VALUES ('space_name', ?1)", *c.legacy).ok());
    }
    // Taken after seeding, so a refusal must also leave the legacy row in place.
    auto before = testing::snapshot(space.conn);
    Status s = heal_legacy_space_name(space.conn, space.clock);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.error);
      EXPECT_EQ(testing::snapshot(space.conn), before);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(*space_name(space.conn), c.name_after);
    // The legacy row is gone in each healed case, also when its value was blank and no op was
    // announced.
    EXPECT_FALSE(space.conn.query_text("SELECT value FROM sync_meta WHERE key = 'space_name'")->has_value());
    EXPECT_EQ(testing::op_lines(space.conn), c.ops_after);
  }
}

}  // namespace
}  // namespace quorvel::spaces
