// ServeCtx: what ops and image serving need once they run outside a router
// operation (a LAN link's writer task, the blocking worker pool): copies of
// the identity and keys, and shared handles of the database, the status,
// the event queue, the op-serving state and the ops-changed notice. It
// never borrows the router or the engine slot.
//
// A plain record; copies share the handles. Each handle has its own lock
// (the database's, the status's, the ops lock); the database lock is taken
// before the ops lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "spaces/shared_handle.h"
#include "sync/crypto/secret_key.h"
#include "sync/ops_serve/ops_works.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/set_status.h"

namespace quorvel::sync::transport {

class OpLogNotice;

struct ServeCtx {
  std::string account_id;
  std::string device_id;
  spaces::SharedConnection db;
  SharedStatus status;
  EventSender events;
  crypto::SecretKey32 k_acc;
  crypto::SecretKey32 device_key;
  std::shared_ptr<ops_serve::SharedOpsWorks> ops;
  // Raised when a batch was settled, so that the next one is looked for.
  std::shared_ptr<OpLogNotice> ops_changed;

  // Shows `text` as the status's lan_warning (a status event only when it
  // changed).
  void warn(std::string_view text) const;
  // Raises ops_changed.
  void wake_ops_changed() const;
};

}  // namespace quorvel::sync::transport
