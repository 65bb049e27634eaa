/*
 * Checks that generated ids are canonical and distinct, that their first ten characters carry the
 * milliseconds so that ids sort by time, and that the canonical check demands 26 characters of the
 * upper-case alphabet without I, L, O and U.
 */
#include "clock/ulid.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::clock {
namespace {

TEST(UlidTest, GeneratedIdsAreCanonicalUniqueAndStartLow) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_ulid();
    ASSERT_TRUE(is_canonical_ulid(id)) << id;
    // 26 characters of 5 bits hold 130 bits but a ULID has 128, so the first character carries
    // just 3 bits and stops at 7.
    ASSERT_LE(id[0], '7') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UlidTest, TimePartEncodesTheMilliseconds) {
  // 48 bits of time fill the first ten characters.
  EXPECT_EQ(new_ulid_at(0).substr(0, 10), "0000000000");
  EXPECT_EQ(new_ulid_at(1).substr(0, 10), "0000000001");
  // The digits are base 32, so 32 is written as "10".
  EXPECT_EQ(new_ulid_at(32).substr(0, 10), "0000000010");
  EXPECT_EQ(new_ulid_at((uint64_t{1} << 48) - 1).substr(0, 10), "7ZZZZZZZZZ");
  // Later times sort later.
  EXPECT_LT(new_ulid_at(1'700'000'000'000), new_ulid_at(1'700'000'000'001));
}

TEST(UlidTest, CanonicalCheck) {
  struct Case {
    const char* text;
    bool canonical;
  } cases[] = {
      {"01HZY3Q5V9KX0000000000000A", true},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true},  // any first character passes here
      {"01HZY3Q5V9KX000000000000A", false},   // 25
      {"01HZY3Q5V9KX00000000000000A", false}, // 27
      {"01HZY3Q5V9KX0000000000000a", false},  // lower case
      {"01HZY3Q5V9KX0000000000000I", false},
      {"01HZY3Q5V9KX0000000000000L", false},
      {"01HZY3Q5V9KX0000000000000O", false},
      {"01HZY3Q5V9KX0000000000000U", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_canonical_ulid(c.text), c.canonical) << c.text;
    // Device ids follow the same rule as ULIDs, so both checks must agree on every case.
    EXPECT_EQ(is_canonical_device_id(c.text), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::clock
