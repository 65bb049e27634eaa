// Runs two pieces of work on two threads released at the same moment, for
// the tests of what two relay processes do to one database at once.
#pragma once

#include <functional>
#include <latch>
#include <thread>

namespace quorvel::relay::testing {

inline void at_once(const std::function<void()>& first, const std::function<void()>& second) {
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    second();
  });
  start.arrive_and_wait();
  first();
  other.join();
}

}  // namespace quorvel::relay::testing
