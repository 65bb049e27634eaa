// The relay data window of a space runtime and the ops batches that go
// through it. At most one ops batch or one image chunk is on its way
// through the relay at a time; the window is released only by the server's
// answer to the envelope that carried it. RelayData also keeps the queue of
// image serving jobs waiting for the window (one per peer, at most 16
// peers) and the pause after the server answered "busy".
//
// ops_prepare and OpsTicket hand out and settle one ops batch of the
// op-serving state; the relay window, the offline broadcast and the LAN
// write pumps share them.
//
// RelayData lives in the engine slot, outliving server sessions, and is
// touched only by the runtime's task. ops_prepare takes the database lock
// and then the ops lock; settling takes the ops lock alone. Both may run on
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "replay/remote_op.h"
#include "sync/engine/blob_types.h"
#include "sync/engine/output.h"
#include "sync/ops_serve/peer_work.h"
#include "sync/ops_serve/serve_types.h"
#include "sync/transport/slot/serve_ctx.h"

namespace quorvel::sync::transport {

using SteadyClockTime = std::chrono::steady_clock::time_point;

// At most this many peers hold relay image work, queued or in flight.
inline constexpr size_t kRelayBlobPeers = 16;
// The window stays shut this long after a "busy" answer, doubling with each
// further one up to the most; the next Ack ends the pause.
inline constexpr std::chrono::milliseconds kBusyPauseFirst{1'000};
inline constexpr std::chrono::milliseconds kBusyPauseMax{30'000};

// A relay data window's number, written "RelayDataTicket(n)".
struct RelayDataTicket {
  uint64_t value = 0;
  bool operator==(const RelayDataTicket&) const = default;
};

enum class DataKind { Blob, Ops };
std::string_view data_kind_name(DataKind kind);
// "RelayDataTicket(n)".
std::string ticket_text(RelayDataTicket ticket);

// One ops batch handed out by the serving state and not settled yet.
// Move-only; dropping it unsettled gives the batch back (and warns when
// that fails).
class OpsTicket {
 public:
  OpsTicket(ops_serve::Token token, ServeCtx serve, std::string target);
  OpsTicket(OpsTicket&& other) noexcept;
  OpsTicket& operator=(OpsTicket&& other) noexcept;
  OpsTicket(const OpsTicket&) = delete;
  OpsTicket& operator=(const OpsTicket&) = delete;
  ~OpsTicket();

  // Commits the batch (true) or gives it back (false), then wakes the
  // ops-changed notice; a target without serving state is no error.
  Status settle(bool commit);
  Status commit() { return settle(true); }
  // Gives the batch back without the wake-up.
  Status rollback_quiet();

  const std::string& target() const { return target_; }
  const ServeCtx& serve() const { return serve_; }

 private:
  void give_back_on_drop();

  std::optional<ops_serve::Token> token_;  // absent once settled
  ServeCtx serve_;
  std::string target_;
};

struct OpsBatch {
  std::string origin;
  std::vector<replay::RemoteOp> ops;  // never empty
};

namespace turn {
struct Idle {};
struct Advanced {};
struct Ready {
  OpsTicket ticket;
  OpsBatch batch;
  // Where the target's work read the batch from.
  ops_serve::NextRead read;
};
struct Busy {};
struct IdentityChanged {};
struct Failed {
  std::string text;
};
}  // namespace turn
using OpsTurn = std::variant<turn::Idle, turn::Advanced, turn::Ready, turn::Busy,
                             turn::IdentityChanged, turn::Failed>;

// The next batch for `target` (a peer id or "*"). Locks the database, then
// the ops lock; neither may be held by the caller.
OpsTurn ops_prepare(const ServeCtx& serve, const std::string& target);

namespace inflight {
struct Ops {
  std::optional<int64_t> own_last_seq;
  OpsTicket ticket;
  RelayDataTicket number;
};
struct Blob {
  engine::BlobServe job;
  RelayDataTicket number;
};
}  // namespace inflight
using Inflight = std::variant<inflight::Ops, inflight::Blob>;

struct RelayData {
  std::optional<Inflight> inflight;
  // Jobs waiting for the window, compared by peer alone.
  std::deque<engine::BlobServe> blob_queue;
  // The target the ops half examined last.
  std::optional<std::string> cursor;
  uint64_t next_ticket = 0;
  bool last_was_ops = false;
  // After a "busy" answer nothing is sent before `paused_until`; `pause` is
  // the length of the next pause.
  std::optional<SteadyClockTime> paused_until;
  std::chrono::milliseconds pause = kBusyPauseFirst;

  Result<RelayDataTicket> occupy_ops(std::optional<int64_t> own_last_seq, OpsTicket ticket);
  Result<RelayDataTicket> occupy_blob(engine::BlobServe job);
  Result<std::pair<std::optional<int64_t>, OpsTicket>> take_ops(RelayDataTicket number);
  Result<engine::BlobServe> take_blob(RelayDataTicket number);
  // Empties the window (an ops batch is given back) and the queue; the
  // cursor, the ticket counter and a pause stay.
  void clear();
  // False when 16 peers already hold relay image work: the job is dropped.
  bool enqueue(engine::BlobServe job);
  // Puts a job back at the end, unless its peer has one queued.
  void requeue(engine::BlobServe job);

  // The server answered "busy": shut the window for the next pause.
  void on_busy(SteadyClockTime now);
  // The server took an item: the pause ends and starts again from 1 s.
  void on_taken();
  bool paused(SteadyClockTime now) const { return paused_until && now < *paused_until; }

 private:
  Result<Inflight> take_inflight(RelayDataTicket number, DataKind kind);
};

// The BlobDeny for a job's pull: to its peer, Direct, pinned to the relay.
engine::Output blob_deny_out(const engine::BlobServe& job);

// The highest own origin_seq the relay acknowledged ("last_pushed" in
// sync_meta; absent reads 0). Need the database lock held.
Result<int64_t> read_last_pushed(db::Connection& conn);
// Raises the mark to `seq`; never lowers it.
Status bump_last_pushed(db::Connection& conn, int64_t seq);

}  // namespace quorvel::sync::transport
