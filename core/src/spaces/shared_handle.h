// A value shared between owners behind its own mutual-exclusion lock: how a
// space's connection and clock are handed to the code that works on them
// (for a joining slot, the temporary sync runtime). A writer takes the
// connection's lock before the clock's. The reference count tells an owner
// whether it holds the last reference.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::spaces {

template <class T>
struct Locked {
  explicit Locked(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;  // touch only with `mutex` held, or as the last reference
};

using SharedConnection = std::shared_ptr<Locked<db::Connection>>;
using SharedClock = std::shared_ptr<Locked<clock::Clock>>;

}  // namespace quorvel::spaces
