// The order of release versions that decides whether an update is offered.
#include "update/version.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::app_lib::update {
namespace {

// A `std::strong_ordering` compares only with literal zero, so it is reduced to -1, 0 or 1 to fit
// the table's `order` column.
int sign_of(std::strong_ordering order) { return order < 0 ? -1 : (order > 0 ? 1 : 0); }

TEST(VersionTest, OrdersAsSemanticVersions) {
  const struct {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  } cases[] = {
      {"0.2.37", "0.2.37", 0},
      {"0.2.38", "0.2.37", 1},
      {"0.2.10", "0.2.9", 1},  // numbers, not text
      {"0.10.0", "0.9.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.2.36", "0.2.37", -1},
      {"0.2.38-rc.1", "0.2.38", -1},  // a pre-release before its release
      {"0.2.38-rc.1", "0.2.37", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers by value
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-Z", "1.0.0-a", -1},  // ASCII order
      {"1.0.0+build.5", "1.0.0", 0},  // build metadata does not order
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    // The `std::string` is needed because two `const char*` cannot be joined with `+`.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    // Both must have parsed before they are dereferenced below; a fatal failure here ends the
    // whole test, not just this case.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sign_of(compare_versions(*a, *b)), c.order);
    // The swapped comparison must give the opposite sign, so each row checks both directions and a
    // row with 0 must stay 0.
    EXPECT_EQ(sign_of(compare_versions(*b, *a)), -c.order);
  }
}

TEST(VersionTest, ReadsTheParts) {
  auto version = parse_version("3.14.159-rc.2+linux");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 3u);
  EXPECT_EQ(version->minor, 14u);
  EXPECT_EQ(version->patch, 159u);
  // The pre-release is split at its dot, the numeric identifier stays text, and `+linux` does not
  // leak into the list.
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "2"}));
}

// Each text breaks one rule: the empty string, too few or too many parts, a prefix or surrounding
// space, leading zeros (`00.2.37`, `rc.01`), an empty identifier or a character outside the
// allowed set. The last is 2^64, one above the largest major number the ordering test accepts, and
// must be refused, not wrapped to 0.
TEST(VersionTest, RefusesWhatIsNoVersion) {
  for (const char* text : {"", "0.2", "0.2.37.1", "v0.2.37", "0.2.x", "00.2.37", "0.02.37", "0.2.37-",
                           "0.2.37-rc..1", "0.2.37-rc.01", "0.2.37-r_c", "0.2.37+", "0.2.37 ", " 0.2.37",
                           "-1.2.3", "+1.2.3", "1.2.3-rc+", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text).has_value());
  }
}

}  // namespace
}  // namespace quorvel::app_lib::update
