// The process-wide registry of the spaces set up for use. Every space-scoped
// command finds its space here (get); activation reserves the space's slot,
// builds its runtime and publishes it; a reset takes the slot back
// (begin_reset, then finish_reset); commands that change a sync configuration
// mark it with begin_config_transition.
//
// Per space: no slot -> Starting (reserve) -> Active (commit) -> Resetting
// (begin_reset) -> no slot (finish_reset). A failed activation goes back from
// Starting to no slot; a reset of a space without slot goes straight to
// Resetting. A timed-out reset leaves the space Resetting until the process
// ends.
//
// Thread safety: all members may be called from any thread. The table of
// slots sits behind one reader-writer lock: get, all and is_stopped read;
// reserve, commit, a reservation's drop, begin_reset and finish_reset write.
// begin_reset releases it before it waits for anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/supervisor/activate_spec.h"
#include "sync/supervisor/active_runtime.h"
#include "sync/supervisor/config_transition.h"
#include "sync/transport/common/flags.h"
#include "sync/supervisor/reservation.h"
#include "sync/supervisor/runtime_task.h"
#include "sync/supervisor/slot.h"
#include "sync/transport/common/time_source.h"
#include "sync/transport/common/timing.h"

namespace quorvel::sync::supervisor {

// Names the reset in progress of one space; finish_reset consumes it.
struct ResetToken {
  std::string space_id;
  uint64_t ticket = 0;
};

// What a started reset hands over: its token and, for a space that was
// running, the space's connection, now owned by the reset alone.
struct ResetStart {
  ResetToken token;
  std::optional<db::Connection> conn;
};

// How long a reset waits for a running space to let go, and how often it
// looks again at the references it waits for.
struct ResetTiming {
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds poll{50};
};

// What every runtime the supervisor starts is made of: the run loop (none:
// spaces stand idle and "off"), the time its timers wait on and the
// durations they wait for.
struct RuntimeSetup {
  RuntimeBody body;
  transport::TimeSource time;
  transport::Timing timing;
  // The blocking worker pool of the initial sync's long steps.
  boost::asio::any_io_executor blocking{};
  transport::FreeSpaceProbe free_space{};
  // PEM certificates the server connections trust beside the built-in
  // roots: a test relay's own root; empty in the product.
  std::vector<std::string> extra_roots_pem{};
};

class SpaceSupervisor {
 public:
  // `rt` is where runtime tasks run; `max_live` the most slots at once (0 is
  // a programming error); `lan` the process's LAN admission, whose seat of a
  // space is revoked when the space is reset; `runtimes` the body, time and
  // durations of every runtime task.
  SpaceSupervisor(boost::asio::any_io_executor rt, size_t max_live, std::shared_ptr<lan_net::LanAdmission> lan,
                  RuntimeSetup runtimes = {});
  SpaceSupervisor(const SpaceSupervisor&) = delete;
  SpaceSupervisor& operator=(const SpaceSupervisor&) = delete;

  // reserve, then commit. On any failure the connection, clock and request
  // are dropped and the space keeps no slot.
  Result<std::shared_ptr<ActiveRuntime>> activate(ActivateSpec spec, db::Connection conn, clock::Clock clock);

  // Takes a Starting slot for the space: refused when the space has a slot
  // in any state, or when max_live slots exist.
  Result<Reservation> reserve(std::string_view id);

  // The space's runtime when its slot is Active; otherwise the refusal the
  // command shows (unknown, starting, or being reset).
  Result<std::shared_ptr<ActiveRuntime>> get(std::string_view id) const;
  // Every Active runtime, in no particular order.
  std::vector<std::shared_ptr<ActiveRuntime>> all() const;
  // True when the space has no slot in any state.
  bool is_stopped(std::string_view id) const;

  // Takes the space's slot for a reset. A space without slot is Resetting at
  // once. A running space is told to stop (long commands closed, LAN seat
  // revoked, shutdown asked), then the reset waits, all against one
  // deadline, for its long commands to end, for its runtime task to end and
  // for every other reference to the runtime and to its connection to go. A
  // refusal or a timeout is the error; after a timeout the slot stays
  // Resetting. A task that ended by an exception is reported on standard
  // error and the reset goes on. Blocks the calling thread: never call it
  // on the run time's threads.
  Result<ResetStart> begin_reset(std::string_view id, ResetTiming timing = {});
  // Removes the slot, if it is still the Resetting slot of this token.
  void finish_reset(ResetToken token);

  // At the program's end: asks every running space's runtime to stop and
  // waits, against one deadline, for their tasks to end, so that nothing of
  // theirs is left suspended on the run time once it stops. The slots stay
  // as they are. Returns the ids of the spaces whose task did not end in
  // time. Blocks the calling thread: never call it on the run time's
  // threads.
  std::vector<std::string> stop_all(std::chrono::steady_clock::time_point deadline);

  // Revokes the space's LAN seat of that runtime ticket, when there is a LAN
  // admission.
  void drop_lan_seat(std::string_view id, uint64_t ticket);

  // Sets the configuration-transition flag until the guard (and every other
  // guard alive) is dropped.
  [[nodiscard]] ConfigTransition begin_config_transition();
  // The flag itself, for readers (the board column gate).
  const transport::ConfigTransitionFlag& config_transition() const { return config_transition_; }

 private:
  friend class Reservation;
  friend class ConfigTransition;

  Result<std::shared_ptr<ActiveRuntime>> commit(Reservation& reservation, ActivateSpec spec, db::Connection conn,
                                                clock::Clock clock);
  void release_reservation(std::string_view id, uint64_t ticket);
  void end_config_transition();
  // Waits until the running runtime taken by a reset can be dismantled.
  Result<db::Connection> wind_down(std::shared_ptr<ActiveRuntime> runtime, ResetTiming timing);
  uint64_t take_ticket() { return next_ticket_.fetch_add(1) + 1; }

  // Runtime tasks run on this executor.
  const boost::asio::any_io_executor rt_;
  const RuntimeSetup runtimes_;
  const size_t max_live_;
  const std::shared_ptr<lan_net::LanAdmission> lan_;
  // The last ticket handed out; the first is 1.
  std::atomic<uint64_t> next_ticket_{0};

  mutable std::shared_mutex live_mutex_;
  std::map<std::string, Slot, std::less<>> live_;  // guarded by live_mutex_

  transport::ConfigTransitionFlag config_transition_;
  std::mutex transitions_mutex_;
  // Guards alive; the flag is set exactly while this is above 0. Guarded
  // by transitions_mutex_.
  size_t transitions_ = 0;
};

}  // namespace quorvel::sync::supervisor
