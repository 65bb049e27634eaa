// The one way a space's status record changes: set_status applies a change
// under the record's mutex and, only when the record really changed, sends
// a Status event with a copy of it once the mutex is released.
//
// Thread safety: any thread may call set_status; the record's mutex is held
// for copy, change, compare and copy only, never while sending. The change
// runs with that mutex held: it must only assign or insert, never take the
// record's mutex again nor a database or clock lock.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "spaces/shared_handle.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/sync_status.h"

namespace quorvel::sync::transport {

// A space's status record, shared by its runtime and the commands.
using SharedStatus = std::shared_ptr<spaces::Locked<SyncStatus>>;

inline SharedStatus make_shared_status() { return std::make_shared<spaces::Locked<SyncStatus>>(SyncStatus{}); }

// `change` is called as change(SyncStatus&) and edits the record in place.
// Nothing is sent when the record compares equal to what it was; a sender
// whose receiver is gone drops the event, and the change stays either way.
template <class Change>
void set_status(const SharedStatus& status, const EventSender& events, Change&& change) {
  std::optional<SyncStatus> changed;
  {
    std::lock_guard lock(status->mutex);
    const SyncStatus before = status->value;
    std::forward<Change>(change)(status->value);
    if (status->value == before) return;
    changed = status->value;
  }
  events.send(SyncEvent{SyncEvent::Status{std::move(*changed)}});
}

}  // namespace quorvel::sync::transport
