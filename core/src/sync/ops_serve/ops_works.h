// OpsWorks: which ops of the local log still go to which device. One per
// space, holding a TargetState per target device and one for "*" (the
// broadcast of this device's own new ops). The engine feeds it from Hellos,
// Wants and ticks; the router drains it frame by frame.
//
// Not thread-safe by itself: it lives in a SharedOpsWorks and every access
// goes through lock_ops. Nothing here is persisted; "now" is always the
// engine's tick counter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/ops_serve/peer_work.h"
#include "sync/ops_serve/serve_types.h"

namespace quorvel::sync::ops_serve {

struct TargetState {
  std::optional<uint64_t> unknown_since;  // relay session generation that reported it unknown
  PeerWork work;
  std::optional<std::string> hello_cursor;  // where the next Hello's watermark map continues
  uint64_t want_gate = 0;  // a Want at or after this tick goes straight into `ranges`
  uint64_t plan_gate = 0;  // before this tick no new plan starts (unless online_boost)
  bool online_boost = false;
  uint64_t stamp = 0;        // last Hello, Want, online notice or cursor use: the eviction key
  bool relay_yield = false;  // a LAN link serves it; the relay leg skips it
};

// The answer of a call that may start work: whether the target had neither a
// plan nor active ranges before and has one now (the engine then wakes a
// pump), and the admission outcome.
struct Admitted {
  bool wake = false;
  Admit admit = Admit::Ok;
};

enum class UnknownNote { Absent, Unchanged, Reset };

struct OpsWorks {
  std::map<std::string, TargetState, std::less<>> targets;  // at most 64, ordered by id bytes

  // Finds or takes in the target: Ok, or Overload when 64 targets all have work.
  Admit ensure(const std::string& target, uint64_t now);

  Admitted on_hello(const std::string& peer, PlanMap watermarks, int64_t bound, uint64_t now);
  Admitted on_want(const std::string& target, const std::string& origin, int64_t from_seq,
                   uint64_t now);
  Admitted on_peer_online(const std::string& peer, uint64_t now);
  void on_tick(uint64_t now, int64_t bound);

  // The target's hello cursor, for building the next Hello to it; nullptr
  // when the id is neither "*" nor canonical or the target can't be taken in.
  std::optional<std::string>* hello_cursor(const std::string& target, uint64_t now);

  UnknownNote note_unknown(const std::string& target, uint64_t generation);

  void yield_relay(const std::string& target);
  void clear_relay_yields();

  // The first runnable target after `after` in id order, wrapping round to
  // `after` itself; runnable = work, nothing in flight, relay not yielded.
  std::optional<std::string> next_runnable_after(const std::optional<std::string>& after) const;
  // Targets with work and nothing in flight, relay yields ignored.
  std::vector<std::string> idle_runnable_targets() const;

  PeerWork* work_of(std::string_view target);
};

// The works with the one lock that guards them, shared by the engine, the
// router's pumps and the LAN writers. Whoever also needs the space's
// database lock takes that one first.
struct SharedOpsWorks {
  std::mutex mutex;
  OpsWorks works;  // guarded by mutex
};

class OpsLock {
 public:
  explicit OpsLock(SharedOpsWorks& shared) : lock_(shared.mutex), works_(&shared.works) {}
  OpsWorks& operator*() const { return *works_; }
  OpsWorks* operator->() const { return works_; }

 private:
  std::unique_lock<std::mutex> lock_;
  OpsWorks* works_;
};

inline OpsLock lock_ops(SharedOpsWorks& shared) { return OpsLock(shared); }

}  // namespace quorvel::sync::ops_serve
