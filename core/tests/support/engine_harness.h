// Sync engines of two or three devices of one space, joined to one account,
// talking through an in-memory router: every message an engine sends is
// sealed as the real router seals it, carried over the relay or a LAN link
// (or lost, sent twice, held back or overtaken, as the test asks), opened at
// the receiver with receive_frame and handed to its engine with the leg it
// travelled. Op serving is pumped the way the router pumps it: a frame at a
// time per target, committed once delivered, rolled back once lost.
//
// Image serving is pumped the way the router's blob pump does it: each
// ServeBlob job stays with its serving device and sends its image a chunk at
// a time over the job's leg (read with read_blob_chunk, sealed under the
// image domain), the next chunk read only once the one before was delivered,
// so at most one chunk of a job is on the way. A job ends after its last
// chunk, when its leg is gone or a send over it was lost, when its image
// changed (no chunk to read) or when its device restarts. The faults apply
// to chunks as to every message: a vanished chunk lets the job go on, so the
// receiver meets a gap.
//
// Routing: a broadcast goes by the relay to every device with a session
// (the relay server fans it out) and over LAN to the peers the engine names
// in lan_backfill_peers; a directed message takes its Send's route, or the
// relay leg when the engine has it up, else the LAN leg. A LAN leg the
// engine still counts on but whose link is gone is reported to it with
// on_lan_leg_missing. A message is delivered only if its leg still stands
// when it arrives (both relay sessions up, or the same LAN link).
//
// The test drives everything else: relay sessions and the peers' online
// reports, LAN links and their generations, ticks, Hello rounds, local
// changes (made on the device's space by the test, then announced here),
// partitions and engines rebuilt from their database.
//
// The harness borrows each device's connection and clock; it owns the
// engines, their serving state and capability tables. It uses no test
// framework: a failed engine call, a message that does not open, or (in an
// honest run) any refusal, freeze, quarantine or breaker is recorded in
// `failures` with the device and the text, and every step after the first
// failure does nothing. Single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "db/sqlite.h"
#include "sync/engine/engine.h"
#include "sync/ops_serve/ops_works.h"

namespace quorvel::testing {

// What the router does to a message on its way, each with its own chance.
struct HarnessFaults {
  double drop = 0;  // lost on the way, so a served frame is rolled back
  // Accepted and acknowledged (a served frame is committed), but never
  // handed to the receiver, as mail the relay held and then lost: the
  // receiver meets a gap.
  double vanish = 0;
  double duplicate = 0;  // arrives twice
  double delay = 0;      // held back 1..max_delay_ticks ticks
  uint64_t max_delay_ticks = 4;
  double reorder = 0;  // overtakes the messages before it
};

struct HarnessOptions {
  uint64_t seed = 1;
  HarnessFaults faults;
  // A Hello round every this many ticks (0: only the Hellos the route
  // events send).
  uint64_t hello_every = 4;
  // Refusals, freezes, quarantines and a tripped breaker are failures.
  bool honest = true;
  // Most deliveries in one tick before the run counts as looping.
  uint64_t max_deliveries_per_tick = 2'000'000;
  // Keeps the last steps for trace_tail (a benchmark turns it off).
  bool trace = true;

  // Test hooks on the chunks of served images, called with the serving
  // device's index, its job and the chunk's index as each chunk is read.
  // tamper_chunk may change the bytes before they are sealed (a faulty
  // sender or disk) and returns true when it did; hold_chunk keeps the chunk
  // back at the sender for now (asked again every tick), so that a test can
  // act while a pull is under way.
  std::function<bool(size_t from, const sync::engine::BlobServe& job, uint32_t idx,
                     std::vector<uint8_t>& data)>
      tamper_chunk;
  std::function<bool(size_t from, const sync::engine::BlobServe& job, uint32_t idx)> hold_chunk;
  // Called by rebuild while the device is offline and before its new engine
  // is built: a test may reopen the device's space there (same connection
  // and clock objects, new contents), as a restarted program does.
  std::function<void(size_t d)> reopen_space;
};

// Counts over the whole run, for telling a run that exercised nothing.
struct HarnessStats {
  int64_t sent = 0;  // frames put on the way (each copy of a broadcast counts)
  int64_t delivered = 0;
  int64_t delivered_over_lan = 0;
  int64_t dropped = 0;  // by the fault
  int64_t vanished = 0;
  int64_t unreachable = 0;  // no leg for a Send, or its leg was gone on arrival
  int64_t duplicated = 0;
  int64_t delayed = 0;
  int64_t reordered = 0;
  int64_t served_frames = 0;  // served Ops frames with ops
  int64_t empty_frames = 0;   // served frames that only moved a cursor
  int64_t commits = 0;
  int64_t rollbacks = 0;
  int64_t stale_frames = 0;  // Ops frames whose every op the receiver had
  int64_t lan_leg_missing = 0;
  int64_t rebuilds = 0;
  int64_t partitions = 0;
  // Image serving.
  int64_t blob_jobs = 0;  // ServeBlob jobs taken up
  int64_t blob_chunks_sent = 0;
  int64_t blob_chunks_delivered = 0;  // handed to the receiving engine
  int64_t blob_bytes_delivered = 0;
  int64_t blob_chunks_tampered = 0;
  int64_t blob_chunks_held = 0;     // times a chunk was kept back
  int64_t blob_jobs_finished = 0;   // every chunk delivered
  int64_t blob_jobs_abandoned = 0;  // leg gone, a chunk lost, the server restarted
  int64_t blob_jobs_changed = 0;    // the image changed since the pull: no chunk
};

struct HarnessNode {
  std::string name;  // for messages: "A", "B", ...
  db::Connection* conn = nullptr;
  clock::Clock* clock = nullptr;
  std::string id;  // the device id, also its origin
  std::shared_ptr<sync::ops_serve::SharedOpsWorks> works;
  std::shared_ptr<sync::engine::PeerCaps> caps;
  std::optional<sync::engine::Engine> engine;
  uint64_t incarnation = 0;  // one more with every rebuild
  bool blobs_off = false;    // its engine fetches no image bytes

  bool relay_wanted = false;  // the test wants its relay session up
  bool partitioned = false;   // cut off from the relay and every LAN link
  // The own origin_seq the relay acknowledged, as the runtime records it:
  // the highest own op of an Ops frame committed after going by the relay.
  // A test may lower it (a record lost) before a restart.
  int64_t relay_acked_seq = 0;

  // Messages by variant name, sent (each copy) and received (opened and
  // handed to the engine).
  std::map<std::string, int64_t> sent;
  std::map<std::string, int64_t> received;
  // Events by kind, as event_name writes them.
  std::map<std::string, int64_t> events;
  // The refusals, freezes, quarantines and breaker trips, as event_line
  // writes them (in a run that is not honest they are no failure).
  std::vector<std::string> alarms;
  // Ops frames received that a peer served to this device itself, and all
  // others (broadcasts to every device).
  int64_t directed_ops_frames = 0;
  int64_t broadcast_ops_frames = 0;
  // Ops frames whose every op it had already applied.
  int64_t stale_ops_frames = 0;

  bool relay_up() const { return relay_wanted && !partitioned; }
};

std::string event_name(const sync::engine::EngineEvent& event);

class EngineHarness {
 public:
  explicit EngineHarness(HarnessOptions options = {});

  // Joins the space behind `conn` to the harness's account (the sync_meta
  // rows of a joined, bootstrapped space, board columns latched) and starts
  // its engine (with `blobs_off`, one that fetches no image bytes). The
  // relay session stays down until relay_up. Returns the device's index.
  size_t add(std::string name, db::Connection& conn, clock::Clock& clock, bool blobs_off = false);

  // ----- connectivity
  // The device's relay session comes up (with the seq the relay last
  // acknowledged) and the relay reports it and each online peer to the
  // other; or it ends.
  void relay_up(size_t d);
  void relay_down(size_t d);
  // A LAN link between two devices finishes its handshake under a new
  // generation (a link already up is replaced), or ends.
  void lan_up(size_t a, size_t b);
  // With `reported_late` the link is lost at once, but its engines hear of
  // it only at the next tick: until then what they route over it finds no
  // link (on_lan_leg_missing).
  void lan_down(size_t a, size_t b, bool reported_late = false);
  // Cuts the device off from the relay and its LAN links, and back.
  void partition(size_t d);
  void heal(size_t d);
  // A restart: the device goes offline, gets a new engine (and serving
  // state and capability table) built from its database, and comes back
  // with the links it had.
  void rebuild(size_t d);

  // ----- driving
  // The device committed local changes: the runtime's settle and outbound.
  void local_ops_committed(size_t d);
  // One tick of every engine (on_tick, ops_tick), serving pumped, a Hello
  // round when due, then every message due this tick delivered.
  void tick();
  void run_ticks(uint64_t n);
  // Every device's Hello to all over the relay, and to each peer that only
  // a LAN link reaches, over that link.
  void hello_round();
  // The device's Hello to one peer over its LAN leg, as after a LAN
  // handshake.
  void lan_hello(size_t d, size_t to);
  // Delivers every message due now, including those the deliveries send.
  void deliver_due();
  // Faults off for good, partitions healed, relay sessions up, then ticks
  // until two Hello rounds in a row leave every op log as it was, nothing
  // under way and no engine wanting or pulling image bytes. False (and a
  // failure) when `max_ticks` pass.
  bool settle(uint64_t max_ticks = 400);

  // ----- reading
  bool ok() const { return failures.empty(); }
  // Nothing under way, no op serving work and no image serving job anywhere.
  bool quiet() const;
  // No engine wants image bytes or pulls an image.
  bool images_settled() const;
  // Image serving jobs not yet ended (of every device).
  size_t blob_jobs_open() const { return blob_jobs_.size(); }
  int64_t op_count(size_t d) const;
  HarnessNode& node(size_t d) { return *nodes_[d]; }
  size_t size() const { return nodes_.size(); }
  uint64_t now() const { return now_; }
  const std::string& account_id() const { return account_id_; }
  // The last trace lines, for a failure message.
  std::string trace_tail(size_t lines = 80) const;
  // The failures joined, one per line.
  std::string failure_text() const;

  HarnessOptions options;
  HarnessStats stats;
  std::vector<std::string> failures;

 private:
  using Route = sync::engine::Route;

  struct Packet {
    size_t from = 0;
    size_t to = 0;
    std::string recipient;  // the receiver's id, or "*"
    Route leg = Route::Relay;
    uint64_t lan_generation = 0;
    std::vector<uint8_t> frame;
    uint64_t due = 0;
    std::optional<uint64_t> group;  // the served frame it carries a copy of
    bool served_to_receiver = false;  // serving work aimed at the receiver itself
    std::optional<uint64_t> blob_job;  // the image serving job whose chunk it is
  };
  // One image being served, as the router's blob pump keeps it.
  struct BlobJob {
    size_t sender = 0;
    uint64_t incarnation = 0;
    sync::engine::BlobServe serve;  // next_idx: the chunk to send next
    bool held = false;              // kept back by hold_chunk, tried again on a tick
  };
  // One served frame until all its copies arrived or were lost.
  struct ServeGroup {
    size_t sender = 0;
    uint64_t incarnation = 0;
    std::string target;
    uint64_t work_id = 0;
    uint64_t seq = 0;
    size_t outstanding = 0;
    bool lost = false;
    bool over_relay = false;  // some copy went over the relay
    int64_t own_last_seq = 0;  // last seq when the frame held own ops
  };
  enum class Served { Idle, Progress, Unreachable };

  void failure(size_t d, const std::string& what, const std::string& error);
  void note(std::string line);
  void handle(size_t d, sync::engine::Outputs outputs, const char* what);
  void send(size_t d, const sync::engine::output::Send& send_output);
  // The peers a broadcast of `d` reaches, with the leg and LAN generation.
  struct Leg {
    size_t to = 0;
    Route route = Route::Relay;
    uint64_t generation = 0;
  };
  std::vector<Leg> broadcast_legs(size_t d, std::optional<Route> only) const;
  // Drops the LAN legs whose link the router no longer has, telling the
  // engine of each (on_lan_leg_missing); true when it dropped any.
  bool drop_missing_lan_legs(size_t d, std::vector<Leg>& legs);
  std::optional<Leg> directed_leg(size_t d, size_t to, std::optional<Route> preferred) const;
  void enqueue(Packet packet);
  void pump(size_t d, std::optional<std::string> only, std::optional<Route> route);
  Served serve_one(size_t d, const std::string& target, std::optional<Route> route);
  void finish_copy(uint64_t group, bool lost);
  void start_blob_job(size_t d, sync::engine::BlobServe serve);
  // Sends the job's next chunk, or ends the job.
  void blob_step(uint64_t id);
  // The job's chunk on the way was delivered (the next follows) or lost.
  void blob_chunk_settled(uint64_t id, bool delivered);
  void end_blob_job(uint64_t id, int64_t& counter, const std::string& why);
  void deliver(Packet packet);
  bool leg_alive(const Packet& packet) const;
  std::optional<size_t> index_of(const std::string& id) const;
  std::pair<size_t, size_t> link_key(size_t a, size_t b) const;
  void start_engine(size_t d);
  // The relay session of `d` starts (the peers online told to both ends)
  // or ends (the engine of `d` is told only when `tell_self`).
  void session_start(size_t d);
  void session_end(size_t d, bool tell_self);
  void go_offline(size_t d, bool tell_self);
  void go_online(size_t d);
  void link_up(size_t a, size_t b);
  void link_down(size_t a, size_t b, bool tell_a, bool tell_b);
  // Seals `msg` once for `recipient` and puts a copy on each leg.
  void put_on_way(size_t d, const std::vector<Leg>& legs, const std::string& recipient,
                  const sync::engine::Msg& msg, std::optional<uint64_t> group,
                  std::optional<uint64_t> blob_job = std::nullopt);
  int64_t total_ops() const;

  std::mt19937_64 rng_;
  std::string account_id_;
  std::array<unsigned char, 32> k_acc_{};
  std::vector<std::unique_ptr<HarnessNode>> nodes_;
  // The LAN links the test wants, by (lower index, higher index): whether
  // one is up now (neither end partitioned) and under which generation.
  std::map<std::pair<size_t, size_t>, std::optional<uint64_t>> links_;
  uint64_t link_counter_ = 0;
  struct LateReport {
    size_t a = 0;
    size_t b = 0;
    uint64_t generation = 0;
  };
  std::vector<LateReport> late_reports_;
  std::deque<Packet> queue_;
  std::map<uint64_t, ServeGroup> groups_;
  uint64_t group_counter_ = 0;
  std::map<uint64_t, BlobJob> blob_jobs_;  // in the order they were taken up
  uint64_t blob_job_counter_ = 0;
  uint64_t now_ = 0;
  uint64_t deliveries_this_tick_ = 0;
  std::deque<std::string> trace_;
};

}  // namespace quorvel::testing
