// The two flags of the sync supervision that other modules read without
// taking any lock of the supervisor:
//
// - ConfigTransitionFlag: one per process, owned by the space supervisor. It
//   is set while a space's sync configuration is being changed (creating an
//   account, joining one by pairing, the join flow, restoring a backup) and
//   cleared when that change ends. The board column gate only reads it.
// - EngineFlag: one per space runtime, shared with whoever observes the
//   runtime. The runtime sets it when it installs a newly assembled sync
//   engine and clears it when its engine slot is created, retired or dropped
//   (and empties the peer capabilities at the same time).
//
// Both are single atomic booleans: safe to set and read from any thread; a
// reader sees one value per load and nothing else is ordered by it.
#pragma once

#include <atomic>

namespace quorvel::sync::transport {

struct ConfigTransitionFlag {
  std::atomic<bool> active{false};

  bool is_set() const { return active.load(std::memory_order_acquire); }
  void set(bool value) { active.store(value, std::memory_order_release); }
};

struct EngineFlag {
  std::atomic<bool> live{false};

  bool is_live() const { return live.load(std::memory_order_acquire); }
  // Sequentially consistent: the engine slot's stores are seen in one order
  // by every reader.
  void set(bool value) { live.store(value, std::memory_order_seq_cst); }
};

}  // namespace quorvel::sync::transport
