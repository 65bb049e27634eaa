// The rates that the bare baselines measured in this run, so that each
// relay benchmark, registered after its baseline, can report its own rate
// as a share of the baseline's ("of_bare"). Each baseline repetition adds
// its rate under its key; the share is taken of their median. A run whose
// filter leaves the baseline out reports no share. The relay on SQLite is
// kept the same way as the reference of its runs on PostgreSQL.
//
// Benchmarks run one at a time on the main thread; no lock.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench_support {

inline std::map<std::string, std::vector<double>>& baseline_rates() {
  static std::map<std::string, std::vector<double>> rates;
  return rates;
}

inline void record_baseline(const std::string& key, double rate) { baseline_rates()[key].push_back(rate); }

// The median of the rates recorded under `key`, or none.
inline std::optional<double> baseline_median(const std::string& key) {
  auto it = baseline_rates().find(key);
  if (it == baseline_rates().end() || it->second.empty()) return std::nullopt;
  std::vector<double> rates = it->second;
  std::sort(rates.begin(), rates.end());
  const size_t mid = rates.size() / 2;
  return rates.size() % 2 == 1 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2;
}

}  // namespace quorvel::bench_support
