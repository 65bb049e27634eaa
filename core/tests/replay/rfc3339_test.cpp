/*
 * Checks parse_rfc3339_millis and format_utc_millis against fixed tables of texts and Unix
 * milliseconds, then against each other. The tables settle which texts the grammar takes, the
 * sentence each refusal gives, and the 24-byte UTC form the formatter writes. The last test
 * formats instants from year 0000 to 9999 and parses them back. That sweep cannot see an error
 * both functions share, so the tables must keep their own expected numbers.
 */
#include "replay/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::replay {
namespace {

struct Parsed {
  std::string_view text;
  int64_t unix_ms;
};

// The offset is subtracted to reach UTC: 23:00 at -01:00 on 31 December is 00:00Z on 1 January.
// Fractions count forward even before 1970, so 23:59:59.9 is -1000 + 900 = -100.
TEST(Rfc3339Test, ParsesEveryFormTheGrammarAllows) {
  // Expected instants computed independently of this parser.
  static const Parsed kCases[] = {
      {"2025-01-01T00:00:00.000Z", 1'735'689'600'000},
      {"2025-01-01T00:00:00Z", 1'735'689'600'000},
      {"2025-01-01t00:00:00z", 1'735'689'600'000},
      {"2025-01-01T08:00:00.000+08:00", 1'735'689'600'000},
      {"2024-12-31T23:00:00-01:00", 1'735'689'600'000},
      {"2025-01-01T00:00:00-00:00", 1'735'689'600'000},
      {"2000-02-29T12:30:15.25Z", 951'827'415'250},
      {"2000-02-29T12:30:15.2Z", 951'827'415'200},
      // Digits past the millisecond are dropped, never rounded up.
      {"2000-02-29T12:30:15.250999999Z", 951'827'415'250},
      {"2024-02-29T23:59:59.999-05:30", 1'709'270'999'999},
      {"1600-02-29T08:00:00+08:00", -11'670'998'400'000},
      {"1900-03-01T00:00:00Z", -2'203'891'200'000},
      {"1969-12-31T23:59:59.9Z", -100},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0001-01-01T00:00:00Z", -62'135'596'800'000},
      {"0000-01-01T00:00:00.000Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"0001-01-01T00:00:00+23:59", -62'135'596'800'000 - (23 * 60 + 59) * 60'000},
      // A leap second counts as the next minute's first second.
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},
      {"2016-12-31T23:59:60.5Z", 1'483'228'800'500},
  };
  for (const auto& c : kCases) {
    auto parsed = parse_rfc3339_millis(c.text);
    // Stops the test before an error result is dereferenced below.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.unix_ms) << c.text;
  }
}

struct Refused {
  std::string_view text;
  std::string_view reason;
};

// The sentence names the first thing wrong, so a row should be valid up to the point it tests. The
// last rows fail only after conversion: 0000-01-01T00:00:00+00:01 lies one minute before year
// 0000, and 9999-12-31T23:59:60Z rolls over into year 10000.
TEST(Rfc3339Test, RefusesWithTheReason) {
  static const Refused kCases[] = {
      {"", "年份须为 4 位数字"},
      {"202-01-01T00:00:00Z", "年份须为 4 位数字"},
      {"+2025-01-01T00:00:00Z", "年份须为 4 位数字"},
      {"20250101T000000Z", "年份后须为 '-'"},
      {"2025-1-01T00:00:00Z", "月份须为 2 位数字"},
      {"2025-00-01T00:00:00Z", "月份越界"},
      {"2025-13-01T00:00:00Z", "月份越界"},
      {"2025-01/01T00:00:00Z", "月份后须为 '-'"},
      {"2025-01-1T00:00:00Z", "日须为 2 位数字"},
      {"2025-01-00T00:00:00Z", "日越界(该月没有这一天)"},
      {"2025-01-32T00:00:00Z", "日越界(该月没有这一天)"},
      {"2025-04-31T00:00:00Z", "日越界(该月没有这一天)"},
      {"2025-02-29T00:00:00Z", "日越界(该月没有这一天)"},
      {"1900-02-29T00:00:00Z", "日越界(该月没有这一天)"},
      {"2025-01-01", "日期与时间之间须为 'T'"},
      {"2025-01-01 00:00:00Z", "日期与时间之间须为 'T'"},
      {"2025-01-01T0:00:00Z", "小时须为 2 位数字"},
      {"2025-01-01T24:00:00Z", "小时越界"},
      {"2025-01-01T00-00:00Z", "小时后须为 ':'"},
      {"2025-01-01T00:60:00Z", "分钟越界"},
      {"2025-01-01T00:00Z", "分钟后须为 ':'"},
      {"2025-01-01T00:00:0Z", "秒须为 2 位数字"},
      {"2025-01-01T00:00:61Z", "秒越界"},
      {"2025-01-01T00:00:00.Z", "小数点后须至少 1 位数字"},
      {"2025-01-01T00:00:00", "缺少时区偏移"},
      {"2025-01-01T00:00:00.123", "缺少时区偏移"},
      {"2025-01-01T00:00:00,123Z", "时区偏移须为 Z 或 ±hh:mm"},
      {"2025-01-01T00:00:00UTC", "时区偏移须为 Z 或 ±hh:mm"},
      {"2025-01-01T00:00:00+0800", "时区偏移须为 Z 或 ±hh:mm"},
      {"2025-01-01T00:00:00+08", "时区偏移须为 Z 或 ±hh:mm"},
      {"2025-01-01T00:00:00+24:00", "时区偏移越界"},
      {"2025-01-01T00:00:00+08:60", "时区偏移越界"},
      {"2025-01-01T00:00:00ZZ", "时间戳末尾有多余字符"},
      {"2025-01-01T00:00:00Z\n", "时间戳末尾有多余字符"},
      {"2025-01-01T00:00:00+08:00 ", "时间戳末尾有多余字符"},
      // Local years in range whose instant in UTC is not.
      {"0000-01-01T00:00:00+00:01", "换算到 UTC 后超出 0000..9999 年"},
      {"9999-12-31T23:59:59.999-00:01", "换算到 UTC 后超出 0000..9999 年"},
      {"9999-12-31T23:59:60Z", "换算到 UTC 后超出 0000..9999 年"},
  };
  for (const auto& c : kCases) {
    auto parsed = parse_rfc3339_millis(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << *parsed;
    EXPECT_EQ(parsed.error().message, c.reason) << c.text;
  }
}

TEST(Rfc3339Test, NonAsciiAndNulBytesAreRefusedNotRead) {
  using namespace std::string_literals;
  // The s suffix keeps the length, so bytes after a NUL still reach the parser; a plain C string
  // would end there and turn the third text into a valid one. The last literal is split because a
  // hex escape takes every hex digit that follows, and \x80 would swallow the 00 of the hour.
  for (std::string text :
       {"２０２５-01-01T00:00:00Z"s, "2025-01-01T00:00:00\0Z"s, "2025-01-01T00:00:00Z\0"s,
        "2025-01-01\xE3\x80\x80"
        "00:00:00Z"s}) {
    EXPECT_FALSE(parse_rfc3339_millis(text).ok()) << text;
  }
}

// Negative instants need rounding down to the day: -1 belongs to 1969-12-31 with 86,399,999 ms
// elapsed, not to day 0 with -1 ms.
TEST(Rfc3339Test, FormatsTheCanonicalText) {
  static const Parsed kCases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1969-12-31T23:59:59.900Z", -100},
      {"2000-02-29T12:30:15.250Z", 951'827'415'250},
      {"2026-08-24T00:00:00.000Z", 1'787'529'600'000},
      {"1600-02-29T00:00:00.000Z", -11'670'998'400'000},
      {"0000-01-01T00:00:00.000Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_utc_millis(c.unix_ms), c.text) << c.unix_ms;
}

TEST(Rfc3339Test, OutOfRangeInstantsFormatToNoDateTime) {
  // The first two values lie one millisecond outside each end of the range; the other two are the
  // extremes of the type, where careless arithmetic would overflow.
  for (int64_t ms :
       {int64_t{-62'167'219'200'001}, int64_t{253'402'300'800'000}, INT64_MIN, INT64_MAX}) {
    std::string text = format_utc_millis(ms);
    EXPECT_NE(text.size(), 24u) << text;
    EXPECT_FALSE(parse_rfc3339_millis(text).ok()) << text;
  }
}

TEST(Rfc3339Test, FormatAndParseAgreeAcrossTheRange) {
  // Steps that are not multiples of a day, so every time of day, month end
  // and leap day is crossed somewhere across the ten thousand years.
  constexpr int64_t kFirst = -62'167'219'200'000;
  constexpr int64_t kLast = 253'402'300'799'999;
  // One step is 90 days, 29 minutes and 37.777 seconds, which makes about 40,000 round trips.
  constexpr int64_t kStep = 7'777'777'777;
  for (int64_t ms = kFirst; ms <= kLast; ms += kStep) {
    std::string text = format_utc_millis(ms);
    auto back = parse_rfc3339_millis(text);
    ASSERT_TRUE(back.ok()) << ms << " -> " << text << ": " << back.error().message;
    ASSERT_EQ(*back, ms) << text;
  }
  // The steps do not land on the last instant, so it gets its own check.
  auto last = parse_rfc3339_millis(format_utc_millis(kLast));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, kLast);
}

}  // namespace
}  // namespace quorvel::replay
