/*
 * Pins the UTC text that the time formatters produce. Table cases build exact instants through
 * at() and compare whole strings, while the offset cases start from a local time. The clock
 * readers are matched against patterns, as their values change with each run.
 */
#include "repo/time_text.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvel::repo {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  return TimePoint{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} +
                   minutes{mi} + seconds{s} + nanoseconds{ns}};
}

TEST(TimeTextTest, IsoShowsOnlyTheFractionThatIsThere) {
  struct Case {
    TimePoint t;
    const char* expected;
  } cases[] = {
      {at(2026, 8, 24, 8, 0, 0, 0), "2026-08-24T08:00:00Z"},
      {at(2026, 8, 24, 8, 0, 0, 500'000'000), "2026-08-24T08:00:00.5Z"},
      {at(2026, 8, 24, 8, 0, 0, 120'000'000), "2026-08-24T08:00:00.12Z"},
      {at(2026, 8, 24, 8, 0, 0, 1), "2026-08-24T08:00:00.000000001Z"},
      {at(2026, 12, 31, 23, 59, 59, 999'999'999), "2026-12-31T23:59:59.999999999Z"},
      {at(1969, 12, 31, 23, 59, 59, 250'000'000), "1969-12-31T23:59:59.25Z"},
  };
  // The 1969 case lies 750,000,000 ns before the epoch and still prints 23:59:59.25, so seconds
  // round down and the fraction stays positive.
  for (const auto& c : cases) EXPECT_EQ(format_iso(c.t), c.expected);
}

TEST(TimeTextTest, MillisFormTruncatesAndIsAlwaysTwentyFourCharacters) {
  struct Case {
    TimePoint t;
    const char* expected;
  } cases[] = {
      {at(2026, 8, 24, 8, 0, 0, 0), "2026-08-24T08:00:00.000Z"},
      {at(2026, 8, 24, 23, 59, 59, 999'999'999), "2026-08-24T23:59:59.999Z"},
      {at(2026, 1, 2, 3, 4, 5, 6'999'999), "2026-01-02T03:04:05.006Z"},
      {at(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    // 6,999,999 ns gives .006: the rest is cut off, which also keeps 23:59:59.999999999 from
    // spilling into the next day.
    EXPECT_EQ(format_iso_millis(c.t), c.expected);
    EXPECT_EQ(format_iso_millis(c.t).size(), 24u);
  }
}

TEST(TimeTextTest, MillisFormConvertsAnOffsetToUtc) {
  // 2026-03-01 06:30:00.123 at +08:00 is the previous day in UTC.
  local_time<nanoseconds> local{(local_days{year{2026} / 3 / 1} + hours{6} + minutes{30} +
                                 milliseconds{123})
                                    .time_since_epoch()};
  EXPECT_EQ(format_iso_millis(local, hours{8}), "2026-02-28T22:30:00.123Z");
  // UTC is local time minus the offset, so -90 minutes adds: 06:30 becomes 08:00.
  EXPECT_EQ(format_iso_millis(local, minutes{-90}), "2026-03-01T08:00:00.123Z");
}

TEST(TimeTextTest, NowFollowsThePatterns) {
  // The last fraction digit must be 1 to 9, so a fraction with trailing zeros does not match.
  EXPECT_TRUE(std::regex_match(now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")));
  EXPECT_TRUE(std::regex_match(now_iso_millis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

}  // namespace
}  // namespace quorvel::repo
