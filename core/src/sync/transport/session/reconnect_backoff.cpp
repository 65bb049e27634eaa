/*
 * Keeps the next wait in Backoff::next: each attempt takes and doubles it, and a session that
 * authenticated resets or caps it.
 */
#include "sync/transport/session/reconnect_backoff.h"

#include <algorithm>

namespace quorvel::sync::transport {

std::chrono::milliseconds take_wait(Backoff& backoff, const Timing& timing) {
  const auto wait = std::clamp(backoff.next, timing.backoff_first, timing.backoff_max);
  // With a first wait of 1 s and a maximum of 5 s, the waits run 1, 2, 4, 5, 5.
  backoff.next = std::min(wait * 2, timing.backoff_max);
  return wait;
}

void session_ended(Backoff& backoff, const Timing& timing, std::optional<SteadyTime> authed, SteadyTime ended) {
  if (!authed) return;
  if (ended - *authed >= timing.backoff_max) {
    backoff = fresh_backoff(timing);
  } else {
    // The minimum never lengthens a shorter wait.
    backoff.next = std::min(backoff.next, timing.backoff_after_session);
  }
}

}  // namespace quorvel::sync::transport
