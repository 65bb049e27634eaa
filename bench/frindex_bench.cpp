// Cost of making one ordering key in the two shapes a long-lived list takes:
// the end of a column that has only ever been appended to, and a gap that
// has been inserted into over and over (its neighbours' keys grow long).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "frindex/frindex.h"

namespace {

using quorvel::frindex::key_between;

std::string must(quorvel::Result<std::string> result) {
  if (!result.ok()) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}

void BM_KeyBetweenAtEndOfLongColumn(benchmark::State& state) {
  const auto appends = static_cast<int>(state.range(0));
  std::string last = must(key_between(std::nullopt, std::nullopt));
  for (int i = 1; i < appends; ++i) last = must(key_between(last, std::nullopt));

  size_t length = 0;
  for (auto _ : state) {
    auto key = key_between(last, std::nullopt);
    length = key->size();
    benchmark::DoNotOptimize(key);
  }
  state.counters["key_length"] = static_cast<double>(length);
  state.counters["bound_length"] = static_cast<double>(last.size());
}
BENCHMARK(BM_KeyBetweenAtEndOfLongColumn)->Arg(100000);

void BM_KeyBetweenInCrowdedGap(benchmark::State& state) {
  const auto insertions = static_cast<int>(state.range(0));
  // Insert again and again between two neighbours, each time on a random side
  // of the new key, so both bounds of the final gap are long.
  std::mt19937 rng(42);
  std::string low = "a0";
  std::string high = "a1";
  for (int i = 0; i < insertions; ++i) {
    std::string key = must(key_between(low, high));
    (rng() % 2 == 0 ? low : high) = std::move(key);
  }

  size_t length = 0;
  for (auto _ : state) {
    auto key = key_between(low, high);
    length = key->size();
    benchmark::DoNotOptimize(key);
  }
  state.counters["key_length"] = static_cast<double>(length);
  state.counters["bound_length"] = static_cast<double>(std::max(low.size(), high.size()));
}
BENCHMARK(BM_KeyBetweenInCrowdedGap)->Arg(0)->Arg(10000);

}  // namespace
