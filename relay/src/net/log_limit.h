// A log line that may repeat many times a second (a refused accept while
// the process is out of descriptors) goes out at most once per period; the
// repeats held back are counted and told with the next line that goes.
//
// A plain value; the caller passes the time, so it is tested without a
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::relay::net {

struct LogLimit {
  using Clock = std::chrono::steady_clock;

  Clock::duration period = std::chrono::seconds(1);
  std::optional<Clock::time_point> last;  // when a line last went out
  uint64_t held = 0;                      // repeats held back since then

  // The number of repeats held back before this one when it goes out;
  // nothing when it is held back too.
  std::optional<uint64_t> allow(Clock::time_point now) {
    if (last && now - *last < period) {
      ++held;
      return std::nullopt;
    }
    last = now;
    const uint64_t before = held;
    held = 0;
    return before;
  }
};

}  // namespace quorvel::relay::net
