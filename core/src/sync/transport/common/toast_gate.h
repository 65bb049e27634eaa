// Which of the engine's repeatable notices (an origin frozen, data
// quarantined, images renumbered) may still be shown as a toast: one per
// kind and origin in a relay session, and at most three a minute in all, so
// that a peer sending many bad ops cannot flood the user. The status fields
// those notices set change every time; only the toasts are held back.
//
// Lives in the engine slot; touched only by the runtime's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <utility>

namespace quorvel::sync::transport {

inline constexpr size_t kToastsPerMinute = 3;

struct ToastGate {
  using Time = std::chrono::steady_clock::time_point;

  // True (and counted) when a toast of `kind` for `origin` may be shown now.
  bool allow(int kind, const std::string& origin, Time now) {
    while (!recent.empty() && now - recent.front() >= std::chrono::minutes(1)) recent.pop_front();
    if (recent.size() >= kToastsPerMinute) return false;
    if (!shown.emplace(kind, origin).second) return false;
    recent.push_back(now);
    return true;
  }
  // A relay session started: each kind and origin may toast once more.
  void new_relay_session() { shown.clear(); }

  // Grows by at most three entries a minute.
  std::set<std::pair<int, std::string>> shown;
  std::deque<Time> recent;  // the last toasts within a minute, oldest first
};

}  // namespace quorvel::sync::transport
