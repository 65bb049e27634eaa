// A space's slot taken for activation (SpaceSupervisor::reserve): the slot is
// Starting with the reservation's ticket until commit publishes the runtime.
// A reservation that is dropped without a successful commit frees its slot
// again, but only while the slot is still the Starting slot of its ticket.
//
// Move-only; borrows the supervisor, which must outlive it. Used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "sync/supervisor/activate_spec.h"
#include "sync/supervisor/active_runtime.h"

namespace quorvel::sync::supervisor {

class SpaceSupervisor;

class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  const std::string& id() const { return id_; }
  uint64_t ticket() const { return ticket_; }

  // Builds the space's runtime around the connection and clock and makes
  // the slot Active. A spec with a file key refuses a connection open on
  // another file. Without a veto the supervisor's runtime body starts on the
  // run time (no body: the status becomes the idle "off" record); with one
  // the status shows the veto and whether the space has an account. A space
  // without a runtime task has its control queue closed. Every failure frees
  // the slot at once and drops what was given.
  Result<std::shared_ptr<ActiveRuntime>> commit(ActivateSpec spec, db::Connection conn, clock::Clock clock) &&;

 private:
  friend class SpaceSupervisor;
  Reservation(SpaceSupervisor& supervisor, std::string id, uint64_t ticket)
      : supervisor_(&supervisor), id_(std::move(id)), ticket_(ticket) {}

  // Frees the slot if it is still this reservation's; disarms.
  void release();

  SpaceSupervisor* supervisor_;
  std::string id_;
  uint64_t ticket_;
  bool armed_ = true;  // until a commit succeeds or the slot was freed
};

}  // namespace quorvel::sync::supervisor
