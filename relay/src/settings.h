// Every duration and limit of the relay in one record, so that a test can
// start the real program with shorter times (the --settings file) and a
// deployment can tune them without a rebuild.
//
// A plain value, read once at start and then only read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace quorvel::relay {

using Millis = std::chrono::milliseconds;

struct Settings {
  // A connection that sends nothing (not even a Ping) for this long is
  // closed. Devices ping every 30 s.
  Millis idle_close{90'000};
  // A pairing slot lives this long from its PairOpen, joined or not.
  Millis pair_slot_life{600'000};
  // Mail older than this is dropped from the mailbox unread.
  Millis mail_max_age{30LL * 24 * 3600 * 1000};
  // How often the hub looks for idle connections, expired slots and old
  // mail.
  Millis sweep_interval{1'000};
  // The window in which authenticated sessions of one device are counted;
  // past `sessions_per_window` a new one is refused with "busy".
  Millis session_rate_window{60'000};
  uint32_t sessions_per_window = 6;
  // The largest WebSocket message taken from a device. The largest one a
  // device sends is a sealed 256 KiB chunk in a Send, about 262,400 bytes.
  size_t max_message_bytes = 1 << 20;
  // Bytes waiting to be written to one connection, each queued message
  // counted with what its queue entry costs besides. Everything written to
  // a connection counts, answers and errors included; a connection past it
  // is closed (1008) and its queue freed, since a peer that reads nothing
  // would otherwise grow the server without end. A Send (or PairMsg) to a
  // connection is refused with "busy" before it would take the last eighth,
  // which is kept for answers and news. Room for a window of 64 sealed
  // 256 KiB chunks.
  size_t queue_bytes = 64 * 262'400;
  // Bytes of unread mail one device may have waiting.
  uint64_t mailbox_quota_bytes = 256ULL << 20;
  // Devices of an account that are not revoked.
  uint32_t seat_limit = 10;

  // Work that a connection may do without signing in, whose answers are
  // all it gets: each bound keeps a stranger from guessing pairing codes or
  // holding the server's memory.
  //
  // A connection that has not signed in is closed (1008) this long after it
  // opened: a joining device needs it no longer than a slot lives.
  Millis anonymous_life{600'000};
  // PairJoins refused "bad_slot" on one connection; the last one's answer
  // is followed by the close (1008). A joining device sends one PairJoin
  // per connection; 5 leave room for a client's retries, while a guesser
  // must open a new connection every 5 guesses.
  uint32_t pair_join_failures_per_conn = 5;
  // Refused PairJoins from one source address (IPv4 address, IPv6 /64) in
  // a window; past them a PairJoin from there is refused "busy" without
  // being tried. 20 a minute give a mistyping user many tries, and one
  // address about 1 guess in 5 million per slot's life.
  uint32_t pair_join_failures_per_address = 20;
  Millis pair_join_address_window{60'000};
  // Source addresses counted at once; a PairJoin from an address that is
  // not counted while the table is full is refused "busy", so that the
  // guesses of all addresses together stay bounded too.
  uint32_t pair_join_addresses = 65'536;
  // Slots one device has open at once (on several nodes, across them). A
  // device shows one pairing code at a time and closes it when the pairing
  // ends; 4 leaves room for pairings abandoned without a close.
  uint32_t pair_slots_per_device = 4;

  // Several relays on one PostgreSQL database: how often a node marks
  // itself alive, and how long without a mark before the others take it
  // for dead and report its devices offline.
  Millis node_beat{2'000};
  Millis node_dead{10'000};
  // How long a Direct message for a device on another node may wait for
  // that node to take it before the sender hears "not_online".
  Millis direct_take{5'000};
};

// Reads a settings file: one JSON object whose keys are the fields above
// ("idle_close_ms", "pair_slot_life_ms", "mail_max_age_ms",
// "sweep_interval_ms", "session_rate_window_ms", "sessions_per_window",
// "max_message_bytes", "queue_bytes", "mailbox_quota_bytes", "seat_limit",
// "anonymous_life_ms", "pair_join_failures_per_conn",
// "pair_join_failures_per_address", "pair_join_address_window_ms",
// "pair_join_addresses", "pair_slots_per_device",
// "node_beat_ms", "node_dead_ms", "direct_take_ms"),
// each optional, starting from the defaults. An unknown key, a value that
// is not a positive whole number, or an unreadable file is an error that
// names the file and the key.
Result<Settings> read_settings_file(const std::string& path);

}  // namespace quorvel::relay
