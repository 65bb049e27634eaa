// The measured traffic of the relay benchmarks: numbered blobs that a
// session sends with a window of Sends in flight, and the count and order
// of the Delivers that another session takes. The number in each blob tells
// the receiver which message it holds, so a lost, doubled or reordered one
// is seen.
//
// Plain records and functions over them, on the thread of the sessions'
// WsLoop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay_bench_session.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::bench_support {

// A blob of `bytes` (at least 8) whose first 8 bytes hold `number`
// (little-endian) and whose others are a fixed pattern.
std::vector<uint8_t> numbered_blob(uint64_t number, size_t bytes);
// The number of a blob of at least 8 bytes.
uint64_t blob_number(std::span<const uint8_t> blob);

// One run of Sends from a session: blobs 0 .. count-1 to `to` on `lane`,
// at most `window` without an answer. A Send refused as busy is sent again
// under a new n; any other refusal fails the run.
struct Sender {
  std::string to;
  sync_proto::Lane lane = sync_proto::Lane::Direct;
  size_t blob_bytes = 0;
  uint64_t count = 0;
  size_t window = 1;

  uint64_t next_number = 0;  // of the next blob sent for the first time
  uint64_t next_n = 1;       // of the next Send on the connection
  std::unordered_map<uint64_t, uint64_t> in_flight;  // n -> blob number
  std::vector<uint64_t> again;                       // blob numbers refused as busy
  uint64_t acked = 0;
  uint64_t busy = 0;
  std::string failure;

  bool done() const { return acked == count || !failure.empty(); }
};

Sender make_sender(std::string to, sync_proto::Lane lane, size_t blob_bytes, uint64_t count, size_t window);

// Sends until `window` Sends are in flight or nothing is left to send.
void fill_window(RelaySession& session, Sender& sender);
// Takes the relay's answer to one Send (other messages are passed over)
// and fills the window again.
void take_answer(RelaySession& session, Sender& sender, const sync_proto::ServerMsg& msg);

// The Delivers of one run from device `from`: `count` blobs of
// `blob_bytes`, each once. `in_order` stays true while they come in their
// numbers' order; with `order_required` the first one out of order fails
// the run.
struct Receiver {
  std::string from;
  size_t blob_bytes = 0;
  uint64_t count = 0;
  bool order_required = false;

  uint64_t got = 0;
  uint64_t next_number = 0;
  bool in_order = true;
  std::vector<bool> seen;  // by blob number, `count` long
  std::string failure;

  bool done() const { return got == count || !failure.empty(); }
};

Receiver make_receiver(std::string from, size_t blob_bytes, uint64_t count, bool order_required);

// Counts a Deliver (other messages are passed over).
void take_deliver(Receiver& receiver, const sync_proto::ServerMsg& msg);

}  // namespace quorvel::bench_support
