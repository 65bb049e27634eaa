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
  // Bytes waiting to be written to one connection before a Send to it is
  // refused with "busy": room for a window of 64 sealed 256 KiB chunks.
  size_t queue_bytes = 64 * 262'400;
  // Bytes of unread mail one device may have waiting.
  uint64_t mailbox_quota_bytes = 256ULL << 20;
  // Devices of an account that are not revoked.
  uint32_t seat_limit = 10;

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
// "node_beat_ms", "node_dead_ms", "direct_take_ms"),
// each optional, starting from the defaults. An unknown key, a value that
// is not a positive whole number, or an unreadable file is an error that
// names the file and the key.
Result<Settings> read_settings_file(const std::string& path);

}  // namespace quorvel::relay
