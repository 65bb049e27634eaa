/*
 * Decides when an automatic backup is due and turns times into UTC text and back. parse_stamp
 * reads the non-empty texts that stamp writes, and also lower-case "t" and "z", offsets and longer
 * fractions. No state is kept. The two helpers check the length on every access, so parse_stamp
 * can probe fixed positions in a text of any length.
 */
#include "backup/automatic/schedule.h"

#include <fmt/format.h>

#include "base/hex.h"

namespace quorvel::backup::automatic {
namespace {

// The number of `count` digits at `at`, or nothing.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool at_is(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

bool due(WallTime now, std::optional<WallTime> last, std::uint32_t every_minutes) {
  // Tested first because a last time in the future gives a negative difference, which would stay
  // below the interval until the clock caught up. With 30 minutes and a last time of 10:00:00,
  // 10:29:59 is not due and 10:30:00 is.
  if (!last || now < *last) return true;
  return now - *last >= std::chrono::minutes(every_minutes);
}

std::string stamp(WallTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still gets its own day and a non-negative
  // time since midnight.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return {};
  const auto since_midnight = duration_cast<nanoseconds>(time - day);
  const hh_mm_ss<nanoseconds> clock_time{since_midnight};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), clock_time.hours().count(),
                                 clock_time.minutes().count(), clock_time.seconds().count());
  if (const auto nanos = clock_time.subseconds().count(); nanos != 0) {
    // The leading zeros carry the place value: 5 ms is "005000000", cut to "005". A non-zero count
    // guarantees a digit to stop at.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

std::string stamp_now() { return stamp(std::chrono::system_clock::now()); }

std::optional<WallTime> parse_stamp(std::string_view text) {
  using namespace std::chrono;
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !at_is(text, 4, '-') || !at_is(text, 7, '-') ||
      !(at_is(text, 10, 'T') || at_is(text, 10, 't')) || !at_is(text, 13, ':') || !at_is(text, 16, ':')) {
    return std::nullopt;
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Second 60 passes as a leap second and carries over in the sum below: 23:59:60 becomes 00:00:00
  // of the next day.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  size_t at = 19;
  nanoseconds fraction{0};
  if (at_is(text, at, '.')) {
    ++at;
    size_t start = at;
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are consumed but dropped, so a long fraction can't overflow. ".5"
      // gives 5, then eight multiplications by ten make 500000000 ns.
      if (at - start < 9) value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    for (size_t n = at - start; n < 9; ++n) value *= 10;
    fraction = nanoseconds(value);
  }
  minutes offset{0};
  if (at_is(text, at, 'Z') || at_is(text, at, 'z')) {
    ++at;
  } else if (at_is(text, at, '+') || at_is(text, at, '-')) {
    auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (!oh || !om || !at_is(text, at + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
  // The offset is how far local time is ahead of UTC, hence the subtraction: 15:42:20+08:00
  // becomes 07:42:20Z.
  return time_point_cast<WallTime::duration>(local - offset);
}

std::string hex_salt(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

}  // namespace quorvel::backup::automatic
