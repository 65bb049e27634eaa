// has_capability: the bounded look-up in an announced list.
#include "sync_proto/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::sync_proto {
namespace {

// `name` at position `at` (from 1) after fillers that match nothing.
std::vector<std::string> list_with_name_at(const std::string& name, size_t at) {
  std::vector<std::string> caps;
  // For at = 1 the loop does not run and the name stands alone; at = 16 puts fifteen fillers
  // before it, at = 17 sixteen.
  for (size_t i = 1; i < at; ++i) caps.push_back("filler_" + std::to_string(i));
  caps.push_back(name);
  return caps;
}

// Each row is one look-up. Together they pin three limits, namely sixteen entries looked at, 32
// bytes per entry and ASCII only, and that a match is exact, with no folding of case and no
// prefixes.
TEST(HasCapability, Lookups) {
  const std::string board = "board_columns_v1";
  // One byte over the longest entry that can match; longest_name sits exactly on the limit, so the
  // pair catches a bound that is off by one.
  const std::string long_name(33, 'a');
  const std::string longest_name(32, 'a');
  const struct {
    const char* name;
    std::vector<std::string> caps;
    std::string looked_for;
    bool expected;
  } cases[] = {
      {"first entry", {board}, board, true},
      {"among others", {"device_roster_v1", board}, board, true},
      {"empty list", {}, board, false},
      {"sixteenth entry is looked at", list_with_name_at(board, 16), board, true},
      {"seventeenth entry is never looked at", list_with_name_at(board, 17), board, false},
      {"case matters", {"Board_columns_v1"}, board, false},
      {"prefix is no match", {"board_columns"}, board, false},
      {"longer entry is no match", {"board_columns_v12"}, board, false},
      {"32-byte entry matches", {longest_name}, longest_name, true},
      {"33-byte entry never matches", {long_name}, long_name, false},
      {"non-ASCII entry never matches even when equal", {"caf\xC3\xA9"}, "caf\xC3\xA9", false},
      {"skipped entries still count toward sixteen",
       [&] {
         // Sixteen entries that are too long to match use up the whole range looked at, so the
         // real name in place seventeen must not be found.
         std::vector<std::string> caps(16, long_name);
         caps.push_back(board);
         return caps;
       }(),
       board, false},
      {"a match after a skipped entry", {long_name, "\xFF", board}, board, true},
      {"empty entry matches empty name", {"x", ""}, "", true},
      {"empty name misses non-empty entries", {"x"}, "", false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since every row shares the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_capability(c.caps, c.looked_for), c.expected);
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
