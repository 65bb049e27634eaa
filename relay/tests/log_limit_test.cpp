// The limit on a repeated log line, over a clock the test moves.
#include "net/log_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::relay::net {
namespace {

using std::chrono::milliseconds;

TEST(LogLimit, OneLineAPeriodWithTheRepeatsHeldBackCountedInTheNext) {
  LogLimit limit;
  const LogLimit::Clock::time_point start{};
  struct Step {
    int at_ms;
    std::optional<uint64_t> expected;
  };
  const std::vector<Step> steps = {
      {0, 0},      {100, std::nullopt}, {200, std::nullopt}, {999, std::nullopt},
      {1000, 3},   {1100, std::nullopt}, {5000, 1},          {5999, std::nullopt},
      {6000, 1},   {6000, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(limit.allow(start + milliseconds(step.at_ms)), step.expected);
  }
}

}  // namespace
}  // namespace quorvel::relay::net
