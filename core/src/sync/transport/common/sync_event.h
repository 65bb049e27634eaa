// One event from a space's sync runtime to the shell, which turns each kind
// into a page event: Status into "sync-status", Changed into "sync-changed",
// NameChanged into "space-name-changed", Toast into "sync-toast", Pair into
// "sync-pair" and Boot into "sync-boot". Events travel on the runtime's
// unbounded event queue (event_queue.h).
//
// A plain value; safe to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sync/transport/common/sync_status.h"

namespace quorvel::sync::transport {

struct SyncEvent {
  // A full copy of the space's status record after a change; only
  // set_status sends it.
  struct Status {
    SyncStatus status;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Data of the space changed through sync.
  struct Changed {
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  // The space's name changed through sync.
  struct NameChanged {
    friend bool operator==(const NameChanged&, const NameChanged&) = default;
  };
  // A short notice for the user.
  struct Toast {
    std::string msg;
    friend bool operator==(const Toast&, const Toast&) = default;
  };
  // A pairing phase (a fixed text) and its detail.
  struct Pair {
    std::string phase;
    std::string detail;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  // Initial-sync progress: bytes received so far of the snapshot's total
  // (signed, as the pages receive them).
  struct Boot {
    int64_t received = 0;
    int64_t total = 0;
    friend bool operator==(const Boot&, const Boot&) = default;
  };

  std::variant<Status, Changed, NameChanged, Toast, Pair, Boot> kind;

  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

}  // namespace quorvel::sync::transport
