/*
 * Splits a nanosecond time point into calendar date, time of day and leftover nanoseconds, then
 * prints them as UTC text. Both formats share everything up to the seconds and differ only in how
 * they write the fraction.
 */
#include "repo/time_text.h"

#include <fmt/format.h>

namespace quorvel::repo {
namespace {

using namespace std::chrono;

// The date and time of day of t, and the nanoseconds past its second.
struct Broken {
  year_month_day date;
  hh_mm_ss<seconds> clock;
  int64_t nanos;
};

Broken break_down(TimePoint t) {
  // floor, not a cast toward zero, keeps the remainders non-negative before 1970: one nanosecond
  // before the epoch gives 23:59:59 and nanos 999999999.
  auto day = floor<days>(t);
  auto second = floor<seconds>(t);
  return Broken{year_month_day(day), hh_mm_ss<seconds>(second - day),
                (t - second).count()};
}

std::string date_time(const Broken& b) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(b.date.year()),
                     static_cast<unsigned>(b.date.month()), static_cast<unsigned>(b.date.day()),
                     b.clock.hours().count(), b.clock.minutes().count(),
                     b.clock.seconds().count());
}

}  // namespace

std::string format_iso(TimePoint t) {
  Broken b = break_down(t);
  std::string out = date_time(b);
  if (b.nanos != 0) {
    std::string fraction = fmt::format("{:09}", b.nanos);
    // Nanos 120000000 is cut to "12"; leading zeros stay, so 5000000 gives "005".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::string now_iso() { return format_iso(time_point_cast<nanoseconds>(system_clock::now())); }

std::string format_iso_millis(TimePoint t) {
  Broken b = break_down(t);
  return fmt::format("{}.{:03}Z", date_time(b), b.nanos / 1'000'000);
}

std::string format_iso_millis(local_time<nanoseconds> local, minutes utc_offset) {
  // UTC is local minus offset: 08:30 at +480 minutes becomes 00:30Z.
  return format_iso_millis(TimePoint{local.time_since_epoch() - utc_offset});
}

std::string now_iso_millis() {
  return format_iso_millis(time_point_cast<nanoseconds>(system_clock::now()));
}

}  // namespace quorvel::repo
