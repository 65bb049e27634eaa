// What the supervisor holds for one space id: a slot being started (reserved,
// not yet committed), an active runtime, or a reset in progress. A space
// without a slot is stopped. Starting and Resetting carry the ticket of the
// reservation or reset that made them, so a stale clean-up (a reservation
// dropped late, an old reset token) removes only a slot it made itself.
//
// Plain values, kept in the supervisor's table under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "sync/supervisor/active_runtime.h"

namespace quorvel::sync::supervisor {

struct Starting {
  uint64_t ticket = 0;
};

struct Active {
  std::shared_ptr<ActiveRuntime> runtime;
};

struct Resetting {
  uint64_t ticket = 0;
};

using Slot = std::variant<Starting, Active, Resetting>;

}  // namespace quorvel::sync::supervisor
