// The reconnect back-off of a space runtime: how long the run loop waits
// before it dials again after a failed attempt or an ended session.
//
// The waits double from Timing::backoff_first up to Timing::backoff_max.
// They start again from the first only after a session that stayed up for
// at least backoff_max (or on a reload). After a shorter session that
// authenticated, the next wait is at most backoff_after_session: a device
// whose session the server closed because it was removed from the account
// learns of its refusal within seconds, while a server that authenticates
// and then drops every session at once is still dialled only that often.
// An Err answering Auth is a failed attempt.
//
// A plain value owned by the run loop; pure functions over it.
#pragma once

#include <chrono>
#include <optional>

#include "sync/transport/common/time_source.h"
#include "sync/transport/common/timing.h"

namespace quorvel::sync::transport {

struct Backoff {
  std::chrono::milliseconds next{1'000};
};

// A back-off at its first wait.
inline Backoff fresh_backoff(const Timing& timing) { return Backoff{timing.backoff_first}; }

// The wait before the next attempt (without the jitter); the back-off then
// doubles, at most to backoff_max.
std::chrono::milliseconds take_wait(Backoff& backoff, const Timing& timing);

// A session ended at `ended`; `authed` is when it authenticated (absent
// when it never did). Resets the back-off when the session lasted at least
// backoff_max.
void session_ended(Backoff& backoff, const Timing& timing, std::optional<SteadyTime> authed, SteadyTime ended);

}  // namespace quorvel::sync::transport
