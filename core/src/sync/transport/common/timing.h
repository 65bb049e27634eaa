// Every duration the sync runtime and its router use, in one record, so that
// a test can shorten them and nobody spells a number twice. The defaults
// are the product's values. The reset's own waits are not here
// (supervisor::ResetTiming).
//
// A plain value; safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel::sync::transport {

struct Timing {
  using ms = std::chrono::milliseconds;

  // A command waits this long for the runtime's reply to a control request.
  ms control_reply{30'000};

  // Server session: opening the WebSocket; each wait for a frame while
  // authenticating.
  ms dial{10'000};
  ms auth_frame{10'000};
  // The whole attempt, from the dial to Authed, however the server trickles.
  ms connect_overall{30'000};
  // The engine tick (first tick one period after the run loop starts); a
  // Ping to the server and to every LAN link on each.
  ms tick{30'000};
  // No frame from the server for this long, seen at a tick: the session ends.
  ms server_silence{90'000};

  // Reconnect back-off: first wait, doubled after each use up to the most,
  // plus the configuration's jitter (jitter_ms).
  ms backoff_first{1'000};
  ms backoff_max{60'000};
  // The longest wait after a session that authenticated and then ended:
  // what the server says at the next sign-in (a device removed from the
  // account is refused) reaches the user within seconds.
  ms backoff_after_session{8'000};
  // The pause after the initial sync stopped for lack of disk space.
  ms disk_pause{300'000};

  // Pairing: the server assigns the slot / the pairing completes.
  ms pair_slot{15'000};
  ms pair_complete{600'000};
  // Joining by code on a connection of its own: each wait for a frame, and
  // the whole run from PairJoin (the code's life).
  ms join_frame{600'000};
  ms join_overall{600'000};
  // A device administration request waits for the server's receipt.
  ms device_admin{15'000};
  // A page's roster refresh waits for the roster; a roster request counts as
  // pending for this many tick periods.
  ms roster_waiter{8'000};
  uint32_t roster_fetch_ticks = 10;

  // Initial sync through the relay: the watchdog of a boot request and of
  // each snapshot chunk.
  ms boot_watchdog{30'000};
  // A join gives up after this long without any initial-sync progress, and
  // waits this long for its staging runtime (and anything else holding the
  // staging connection) to let go.
  ms join_progress{600'000};
  ms staging_stop{10'000};

  // LAN: the offline hello round; the dialer's round. (A link's silence
  // limit is fixed at 90 s: its warning text says so.)
  ms hello_round{60'000};
  ms dial_round{15'000};

  // How long a roster request counts as pending.
  ms roster_fetch_ttl() const { return tick * roster_fetch_ticks; }
};

}  // namespace quorvel::sync::transport
