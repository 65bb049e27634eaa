// The process-wide admission table of the shared LAN listener. Every running
// space runtime with a sync account holds a seat in it; the one listener
// serves all seats on one port. The table decides, from the source address
// alone and before a byte is read, whether an inbound connection may start a
// handshake (a bucket of 10 tokens refilled at 10 per second, at most 8
// handshakes in flight, at most 2 per source address); it finds the seat an
// Intro is meant for by its MAC; it numbers each registration of a seat with
// an epoch so that a handshake begun under one registration never hands its
// link to another; and it aborts the inbound connections of a seat that goes
// away or of a peer the roster newly denies.
//
// It does no socket I/O: the listener (lan_net/listener.h) binds the socket
// through the ListenerStart given at creation and drives each connection
// through admit_conn, set_abort, bind_task, accept, epoch_current and the
// ConnGuard. Time comes from the clock given at creation (virtual in tests).
//
// Thread safety: shared by reference counting; every member takes the
// table's one mutex for its body and takes no other lock under it; tasks
// are aborted only after the mutex is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "spaces/shared_handle.h"
#include "sync/lan/handshake.h"
#include "sync/lan/intro_check.h"
#include "sync/lan/roster_gate.h"
#include "sync/lan/subnets.h"
#include "sync/lan_net/task_handle.h"
#include "sync/transport/common/adopted_link.h"

namespace quorvel::sync::lan_net {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

inline constexpr uint16_t kListenPort = 24618;
inline constexpr double kTokenCapacity = 10.0;
inline constexpr double kTokensPerSecond = 10.0;
inline constexpr size_t kMaxInflight = 8;
inline constexpr size_t kMaxInflightPerAddress = 2;

// What a registering runtime hands over (SpaceEntry without its epoch).
struct SeatRequest {
  std::string space_id;
  std::string account_id;
  std::string device_id;
  spaces::SharedConnection space_db;
  transport::SharedActiveView active_view;
  std::shared_ptr<lan::SharedRosterGate> gate;
  transport::AdoptSender adopt_tx;
  uint64_t generation = 0;  // the runtime's ticket
  lan::Bytes32 k_acc{};
  lan::Bytes32 device_key{};
};

// One registered seat (the key of its table entry is the space id).
struct SpaceEntry {
  std::string account_id;
  std::string device_id;
  spaces::SharedConnection space_db;
  transport::SharedActiveView active_view;
  std::shared_ptr<lan::SharedRosterGate> gate;
  transport::AdoptSender adopt_tx;
  // The generation of the runtime that registered the seat.
  uint64_t generation = 0;
  // Which registration of the seat this is.
  uint64_t seat_epoch = 0;
  lan::Bytes32 k_acc{};
  lan::Bytes32 device_key{};
};

// One admitted connection whose serve task has not ended.
struct Inflight {
  std::optional<std::pair<std::string, std::string>> bound_to;  // (space id, peer device id)
  std::optional<TaskHandle> abort;
  bool doomed = false;  // its seat went away; a later set_abort aborts at once
  bool denied = false;  // cut by the roster; its token is not refunded
};

// The snapshot of a seat that a handshake works with.
struct Bound {
  std::string space_id;
  std::string account_id;
  std::string device_id;
  spaces::SharedConnection space_db;
  lan::Bytes32 k_acc{};
  lan::Bytes32 device_key{};
  transport::SharedActiveView active_view;
  std::shared_ptr<lan::SharedRosterGate> gate;
  transport::AdoptSender adopt_tx;
  uint64_t seat_epoch = 0;
};

// The Intro fields the table reads (the handshake has checked their shape).
struct IntroRef {
  std::string_view from;
  std::span<const uint8_t> nonce_d;
  std::span<const uint8_t> mac;
};

struct PeerFacts {
  std::optional<lan::Bytes32> key;  // the stored advertisement's, when usable
  bool has_live_link = false;
};

// The result of accept: nullopt when the seat changed (stale); else the
// listener half's first step, whose LanError the driver treats as a
// refusal.
using AcceptStep = std::optional<OrError<lan::LanListener::Accepted, lan::LanError>>;

struct Table {
  Instant started_at;
  double tokens = kTokenCapacity;
  Instant refilled_at;
  std::map<std::string, SpaceEntry, std::less<>> spaces;
  std::map<std::string, lan::DupCache, std::less<>> dup_caches;
  std::map<uint64_t, Inflight> inflight;
  std::map<lan::Ipv4, uint32_t> per_ip;
  // Space id -> the highest generation whose seat was revoked; a seat of
  // that generation or an older one is never registered again. Entries are
  // never removed.
  std::map<std::string, uint64_t, std::less<>> revoked;
  std::optional<TaskHandle> accept_task;
  uint64_t epoch_seq = 0;
  uint64_t conn_seq = 0;
  // Connections that ended having spent their token: failed through the
  // peer's fault, timed out, or cut by the roster.
  uint64_t refused = 0;
  std::optional<uint16_t> port;
};

class LanAdmission;

// Binds the shared listener and starts its accept loop, which must hold
// the admission only weakly. Called under the table's lock, at most once
// successfully.
struct ListenerStarted {
  uint16_t port = 0;
  TaskHandle accept_task;
};
using ListenerStart = std::function<Result<ListenerStarted>(std::weak_ptr<LanAdmission>)>;

// The table parts shared with the listener's tasks, as free functions that
// run under the caller's lock.
//
// Removes the seat and its Intro cache when it belongs to `generation`, and
// gives abort_bound_to's handles; else changes nothing.
std::vector<TaskHandle> drop_entry(Table& table, std::string_view space_id, uint64_t generation);
// Marks every record bound to the space doomed; gives the handles stored.
std::vector<TaskHandle> abort_bound_to(std::map<uint64_t, Inflight>& inflight, std::string_view space_id);
// One LanAdmit per seat, sorted by space id bytewise (stable).
std::vector<lan::LanAdmit> admit_entries(const std::map<std::string, SpaceEntry, std::less<>>& spaces);

class LanAdmission {
 public:
  // An empty table with the steady clock, whose register fails for want of
  // a listener (for code that only revokes).
  static std::shared_ptr<LanAdmission> create();
  static std::shared_ptr<LanAdmission> create(ListenerStart start, Clock clock);
  ~LanAdmission();

  // Binds the listener on first use, then records or refreshes the seat;
  // gives the listener's port or why not.
  Result<uint16_t> register_seat(SeatRequest request);
  // Removes the seat if it still belongs to `generation`, aborting the
  // connections bound to it.
  void deregister(std::string_view space_id, uint64_t generation);
  // Marks `generation` of the space as finished for good, then does what
  // deregister does.
  void revoke(std::string_view space_id, uint64_t generation);
  // True when a seat of `generation` may no longer be registered for the
  // space, because that generation or a newer one was revoked.
  bool is_revoked(std::string_view space_id, uint64_t generation) const;
  // Aborts the space's in-flight connections whose peer is newly denied.
  void apply_denied(std::string_view space_id, const lan::NewlyDenied& denied);

  // The connection id, or nullopt when the limits refuse the connection.
  std::optional<uint64_t> admit_conn(const lan::Ipv4& source);
  void set_abort(uint64_t conn_id, TaskHandle handle);
  std::optional<Bound> bind_task(uint64_t conn_id, const IntroRef& intro);
  AcceptStep accept(const Bound& bound, const IntroRef& intro, const PeerFacts& peer);
  bool epoch_current(const Bound& bound) const;
  // The ConnGuard's release.
  void release(uint64_t conn_id, const lan::Ipv4& source, bool penalize);

  // For tests and benchmarks: a copy of the counters.
  struct Counts {
    double tokens = 0;
    size_t inflight = 0;
    size_t addresses = 0;
    size_t seats = 0;
    uint64_t admitted = 0;             // connection ids handed out
    uint32_t most_from_one_address = 0;
    uint64_t refused = 0;              // Table::refused
  };
  Counts counts_for_tests() const;
  std::optional<uint64_t> epoch_for_tests(std::string_view space_id) const;
  // The queue the space's seat hands its links to, as the listener would
  // find it; null without a seat.
  transport::AdoptSender adopt_sender_for_tests(std::string_view space_id) const;

 private:
  LanAdmission(ListenerStart start, Clock clock);
  void refill(Table& table, Instant now);

  const ListenerStart start_;
  const Clock clock_;
  std::weak_ptr<LanAdmission> self_ref_;  // set once by create
  mutable std::mutex mutex_;
  Table table_;  // guarded by mutex_
};

// Owned by a serve task: gives the connection's admission state back when
// the task ends, aborted or not. `penalize` is set by the task when the
// handshake timed out or failed through the peer's fault.
struct ConnGuard {
  uint64_t conn_id = 0;
  std::shared_ptr<LanAdmission> admission;
  lan::Ipv4 ip{};
  bool penalize = false;

  ConnGuard(uint64_t id, std::shared_ptr<LanAdmission> owner, const lan::Ipv4& source)
      : conn_id(id), admission(std::move(owner)), ip(source) {}
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() {
    if (admission) admission->release(conn_id, ip, penalize);
  }
};

}  // namespace quorvel::sync::lan_net
