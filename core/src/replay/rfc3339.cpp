#include "replay/rfc3339.h"

#include <fmt/format.h>

namespace quorvel::replay {
namespace {

// The instants that format_utc_millis can render: 0000-01-01T00:00:00.000Z
// to 9999-12-31T23:59:59.999Z. A text whose local year is in range can still
// name an instant outside it through its offset ("0000-01-01T00:00:00+01:00"
// lies in year -1 in UTC); the parser refuses those, so every instant it
// gives has a canonical rendering that parses back to itself.
constexpr int64_t kMinMillis = -62'167'219'200'000;  // 0000-01-01T00:00:00.000Z
constexpr int64_t kMaxMillis = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil; exact for every year used here).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDay {
  int64_t year;
  int month;
  int day;
};

CivilDay civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// A cursor over the text; every reader leaves it unchanged on failure.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool digits(size_t count, int& value) {
    if (text.size() - pos < count) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    pos += count;
    return true;
  }

  bool literal(char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  }

  bool either(char a, char b) { return literal(a) || literal(b); }
};

}  // namespace

// The grammar of RFC 3339 section 5.6, read strictly: "T" or "t" between
// date and time (no space), "Z" or "z" or a numeric offset "+hh:mm"/"-hh:mm",
// a fraction of one or more digits only after a ".". A leap second (:60) is
// accepted anywhere, as the grammar's own remark allows, and counted as the
// second after :59, i.e. the instant of the next minute's :00: milliseconds
// since 1970 have no room for it. Its canonical rendering is therefore a
// different text, so the canonical time check refuses it while done_at,
// which accepts any valid date-time, takes it.
Result<int64_t> parse_rfc3339_millis(std::string_view text) {
  Cursor in{text};
  int year = 0;
  int month = 0;
  int day = 0;
  if (!in.digits(4, year)) return fail("年份须为 4 位数字");
  if (!in.literal('-')) return fail("年份后须为 '-'");
  if (!in.digits(2, month)) return fail("月份须为 2 位数字");
  if (month < 1 || month > 12) return fail("月份越界");
  if (!in.literal('-')) return fail("月份后须为 '-'");
  if (!in.digits(2, day)) return fail("日须为 2 位数字");
  if (day < 1 || day > days_in_month(year, month)) return fail("日越界(该月没有这一天)");
  if (!in.either('T', 't')) return fail("日期与时间之间须为 'T'");

  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!in.digits(2, hour)) return fail("小时须为 2 位数字");
  if (hour > 23) return fail("小时越界");
  if (!in.literal(':')) return fail("小时后须为 ':'");
  if (!in.digits(2, minute)) return fail("分钟须为 2 位数字");
  if (minute > 59) return fail("分钟越界");
  if (!in.literal(':')) return fail("分钟后须为 ':'");
  if (!in.digits(2, second)) return fail("秒须为 2 位数字");
  if (second > 60) return fail("秒越界");

  int millis = 0;
  if (in.literal('.')) {
    size_t count = 0;
    while (in.pos < text.size() && is_digit(text[in.pos])) {
      // Digits beyond the third are dropped: the instant is truncated to
      // its millisecond, never rounded into the next one.
      if (count < 3) millis = millis * 10 + (text[in.pos] - '0');
      ++count;
      ++in.pos;
    }
    if (count == 0) return fail("小数点后须至少 1 位数字");
    for (size_t i = count; i < 3; ++i) millis *= 10;
  }

  int64_t offset_minutes = 0;
  if (in.pos >= text.size()) return fail("缺少时区偏移");
  if (!in.either('Z', 'z')) {
    int sign = 0;
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return fail("时区偏移须为 Z 或 ±hh:mm");
    }
    int off_hour = 0;
    int off_minute = 0;
    if (!in.digits(2, off_hour) || !in.literal(':') || !in.digits(2, off_minute)) {
      return fail("时区偏移须为 Z 或 ±hh:mm");
    }
    if (off_hour > 23 || off_minute > 59) return fail("时区偏移越界");
    offset_minutes = sign * (off_hour * 60 + off_minute);
  }
  if (in.pos != text.size()) return fail("时间戳末尾有多余字符");

  const int64_t local_seconds =
      days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  const int64_t unix_ms = (local_seconds - offset_minutes * 60) * 1'000 + millis;
  if (unix_ms < kMinMillis || unix_ms > kMaxMillis) return fail("换算到 UTC 后超出 0000..9999 年");
  return unix_ms;
}

std::string format_utc_millis(int64_t unix_ms) {
  if (unix_ms < kMinMillis || unix_ms > kMaxMillis) {
    // Not 24 bytes and not a date-time: equal to no canonical input.
    return fmt::format("(超出 0000..9999 年的时刻 {} ms)", unix_ms);
  }
  // Floor division, so instants before 1970 land on the right day.
  int64_t days = unix_ms / 86'400'000;
  int64_t rest = unix_ms % 86'400'000;
  if (rest < 0) {
    rest += 86'400'000;
    days -= 1;
  }
  const CivilDay d = civil_from_days(days);
  const int64_t hour = rest / 3'600'000;
  const int64_t minute = rest / 60'000 % 60;
  const int64_t second = rest / 1'000 % 60;
  const int64_t millis = rest % 1'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", d.year, d.month, d.day, hour,
                     minute, second, millis);
}

}  // namespace quorvel::replay
