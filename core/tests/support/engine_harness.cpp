/*
 * Runs several sync engines in one process and carries their messages over a simulated relay and
 * simulated LAN links. Engine calls return outputs, which handle() turns into sealed packets, op
 * serving or image jobs; the packets wait in one queue until deliver_due() opens them and feeds
 * them to the receiver's engine, whose outputs go the same way. Served op frames and image chunks
 * also report back to their sender whether they arrived. Faults, connectivity changes and restarts
 * act on that queue and on the link table. Time moves only with tick(), and a recorded failure
 * stops the loops that test ok().
 */
#include "support/engine_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <variant>

#include "board/gate/gate.h"
#include "clock/ulid.h"
#include "support/engine_events.h"
#include "sync/engine/msg_domain.h"
#include "sync/transport/deck/receive.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/engine/blob_read.h"
#include "sync/transport/common/config.h"

namespace quorvel::testing {

namespace engine = sync::engine;
namespace ops_serve = sync::ops_serve;
namespace crypto = sync::crypto;

namespace {

// Two digits for each byte, zero-padded, so 32 bytes always give 64 characters: 0x0a becomes "0a",
// not "a".
std::string hex32(const std::array<unsigned char, 32>& bytes) {
  std::string text;
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

// The events no honest run of devices of one account ever shows.
bool is_alarm(const engine::EngineEvent& event) {
  return std::holds_alternative<engine::event::MessageRefused>(event) ||
         std::holds_alternative<engine::event::OriginFrozen>(event) ||
         std::holds_alternative<engine::event::OpQuarantined>(event) ||
         std::holds_alternative<engine::event::BreakerTripped>(event);
}

// Words for a frame that deliver() could not take as an ordinary message; each kind of result gets
// its own text, so a failure shows how far the opening got.
std::string received_text(const crypto::Received& received) {
  if (std::holds_alternative<crypto::ReceivedBoot>(received)) return "opened as a snapshot message";
  if (const auto* u = std::get_if<crypto::Undecodable>(&received)) {
    return fmt::format("authentic under {} but undecodable", crypto::label_of(u->domain));
  }
  if (std::holds_alternative<crypto::Unopenable>(received)) return "did not open under any domain";
  if (const auto* m = std::get_if<crypto::DomainMismatch>(&received)) {
    return fmt::format("opened under the wrong domain {}", m->label);
  }
  return "opened";
}

// False both when the op is absent and when the query fails. Only a filled `error` tells the two
// apart, so a caller has to look at it before trusting a false.
bool logged(db::Connection& conn, const std::string& op_id, std::string& error) {
  auto row = conn.query_int_cached("SELECT 1 FROM oplog WHERE op_id = ?1", op_id);
  if (!row) {
    error = row.error().message;
    return false;
  }
  return row->has_value();
}

}  // namespace

std::string event_name(const engine::EngineEvent& event) {
  // Indexed by the variant's position, so the names must stand in the order of its alternatives.
  // The assertion below checks only how many there are: two swapped names would still compile and
  // count events under the wrong key.
  static constexpr const char* kNames[] = {
      "ImagesRenumbered", "SpaceChanged",   "OriginFrozen", "OriginStalled", "OpQuarantined",
      "BreakerTripped",   "MessageRefused", "ClockSkew",    "ServeNotice"};
  static_assert(std::size(kNames) == std::variant_size_v<engine::EngineEvent>);
  return kNames[event.index()];
}

EngineHarness::EngineHarness(HarnessOptions options_in)
    : options(options_in), rng_(options_in.seed), account_id_(clock::new_ulid()) {
  // The account key comes from the seeded generator, one draw for each byte, before any device
  // draws its own key. The account id does not come from that generator, so it may differ between
  // runs with the same seed.
  for (auto& b : k_acc_) b = static_cast<unsigned char>(rng_());
}

// ---------------------------------------------------------------- set-up

size_t EngineHarness::add(std::string name, db::Connection& conn, clock::Clock& clock,
                          bool blobs_off) {
  // The node keeps plain pointers to the connection and the clock, so both must outlive it. The
  // index is returned even when set-up fails; the node then stays in the list, possibly without an
  // engine, and the caller learns of it from the recorded failure.
  auto node = std::make_unique<HarnessNode>();
  node->name = std::move(name);
  node->conn = &conn;
  node->clock = &clock;
  node->blobs_off = blobs_off;
  nodes_.push_back(std::move(node));
  const size_t d = nodes_.size() - 1;

  std::array<unsigned char, 32> device_key{};
  for (auto& b : device_key) b = static_cast<unsigned char>(rng_());
  const std::pair<std::string_view, std::string> rows[] = {
      {"account_id", account_id_},
      {"k_acc", hex32(k_acc_)},
      {"device_key", hex32(device_key)},
      {"server_url", "wss://relay.invalid/sync"},
      {"bootstrapped_at", "2026-01-01T00:00:00.000Z"},
      // Every device of the account announces board columns, so the gate
      // would open anyway: latching it lets the test's own changes use
      // columns without a live peer table.
      {board::gate::LATCH_KEY, board::gate::latch_value(account_id_)},
  };
  // The rows must be in the database before load_config below, which reads the account back from
  // them and supplies the device id that packets and legs are addressed by.
  for (const auto& [key, value] : rows) {
    Status put = sync::transport::meta_put(conn, key, value);
    if (!put) {
      failure(d, fmt::format("writing sync_meta {}", key), put.error().message);
      return d;
    }
  }
  auto config = sync::transport::load_config(conn);
  if (!config || !*config) {
    failure(d, "load_config", config ? "no account rows" : config.error().message);
    return d;
  }
  nodes_[d]->id = (*config)->device_id;
  start_engine(d);
  return d;
}

void EngineHarness::start_engine(size_t d) {
  // Used for the first start and for every restart. The serving state and peer capabilities are
  // made anew and shared with the engine, so nothing served or learned in memory by an earlier
  // engine carries over; what remains is what the database holds.
  HarnessNode& n = *nodes_[d];
  n.works = std::make_shared<ops_serve::SharedOpsWorks>();
  n.caps = std::make_shared<engine::PeerCaps>();
  n.engine.reset();
  auto built = engine::Engine::create(*n.conn, n.blobs_off, n.works, n.caps);
  if (!built) {
    failure(d, "Engine::create", built.error().message);
    return;
  }
  n.engine.emplace(std::move(built).value());
  Status started = n.engine->on_runtime_started(*n.conn);
  if (!started) failure(d, "on_runtime_started", started.error().message);
  // Frames and image jobs remember the number they were made under. finish_copy and blob_step
  // compare it, so a result that arrives after a restart is not applied to the new engine's
  // serving state.
  ++n.incarnation;
}

// ---------------------------------------------------------------- reports

void EngineHarness::failure(size_t d, const std::string& what, const std::string& error) {
  const HarnessNode& n = *nodes_[d];
  std::string line =
      fmt::format("device {} ({}) at tick {}: {}: {}", n.name, n.id, now_, what, error);
  // The trace copy is made only when tracing is on, while the failure itself is always kept.
  // Nothing is thrown here: each caller has to return by itself after reporting.
  note("FAILURE " + line);
  failures.push_back(std::move(line));
}

void EngineHarness::note(std::string line) {
  // Without tracing the line is thrown away. With it the last 400 lines are kept, the 401st
  // pushing out the oldest, so long runs do not grow without bound.
  if (!options.trace) return;
  trace_.push_back(fmt::format("[{}] {}", now_, std::move(line)));
  if (trace_.size() > 400) trace_.pop_front();
}

std::string EngineHarness::trace_tail(size_t lines) const {
  std::string text;
  // The comparison comes first because the subtraction is unsigned: with 30 lines held and 50
  // asked for it starts at 0, with 400 held and 50 asked for at 350.
  size_t from = trace_.size() > lines ? trace_.size() - lines : 0;
  for (size_t i = from; i < trace_.size(); ++i) text += trace_[i] + "\n";
  return text;
}

std::string EngineHarness::failure_text() const {
  std::string text;
  for (const auto& line : failures) text += line + "\n";
  return text;
}

// ---------------------------------------------------------------- outputs

void EngineHarness::handle(size_t d, engine::Outputs outputs, const char* what) {
  // Works through the outputs in their order. It can be entered again from inside itself: a send
  // may find its LAN link missing, tell the engine, and handle what that returns before the next
  // output here is looked at.
  HarnessNode& n = *nodes_[d];
  for (auto& output : outputs) {
    if (!ok()) return;
    if (auto* s = std::get_if<engine::output::Send>(&output)) {
      send(d, *s);
    } else if (auto* serve = std::get_if<engine::output::ServeOps>(&output)) {
      // With a peer named, only that peer's work is pumped and the route is passed on as a
      // preference. Without one every runnable target is pumped, and the route in the output is
      // ignored.
      pump(d, serve->peer, serve->peer ? std::optional<Route>(serve->route) : std::nullopt);
    } else if (auto* e = std::get_if<engine::output::Event>(&output)) {
      ++n.events[event_name(e->event)];
      note(fmt::format("{} event {}", n.name, event_line(e->event)));
      // Alarms are listed on the node in every run, but become failures only when the options call
      // the run honest, so a test that provokes them can inspect `alarms` instead.
      if (is_alarm(e->event)) {
        n.alarms.push_back(event_line(e->event));
        if (options.honest) {
          failure(d, fmt::format("{} in an honest run", what), event_line(e->event));
        }
      }
    } else {
      // What is left must be a ServeBlob: std::get throws on any other alternative, so a new kind
      // of output needs its own branch above.
      start_blob_job(d, std::get<engine::output::ServeBlob>(output).job);
    }
  }
}

std::optional<size_t> EngineHarness::index_of(const std::string& id) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->id == id) return i;
  }
  return std::nullopt;
}

std::vector<EngineHarness::Leg> EngineHarness::broadcast_legs(size_t d,
                                                              std::optional<Route> only) const {
  const HarnessNode& n = *nodes_[d];
  const engine::Engine& e = *n.engine;
  // One leg for each reachable device, relay preferred. With B online at the relay and C linked
  // only by LAN, the result is B over the relay and C over LAN; a device reachable both ways is
  // not sent the message twice. Limiting the route to LAN leaves `reached` empty, so the LAN peers
  // are taken even if the relay has them.
  std::vector<Leg> legs;
  std::set<size_t> reached;
  // The relay server fans a broadcast out to every device of the account
  // that has a session.
  if (only != Route::Lan && e.relay_session && n.relay_up()) {
    for (size_t j = 0; j < nodes_.size(); ++j) {
      if (j == d || !nodes_[j]->relay_up()) continue;
      // Relay legs carry generation 0 because it is never compared for them; leg_alive only asks
      // whether both ends have their relay session.
      legs.push_back({j, Route::Relay, 0});
      reached.insert(j);
    }
  }
  if (only == Route::Relay) return legs;
  // Over LAN to the peers the relay does not reach, as the engine names them.
  for (const std::string& peer : e.lan_backfill_peers()) {
    auto j = index_of(peer);
    if (!j || reached.count(*j)) continue;
    auto generation = e.route_up_generation(peer, Route::Lan);
    legs.push_back({*j, Route::Lan, generation.value_or(0)});
  }
  return legs;
}

std::optional<EngineHarness::Leg> EngineHarness::directed_leg(
    size_t d, size_t to, std::optional<Route> preferred) const {
  const engine::Engine& e = *nodes_[d]->engine;
  const std::string& peer = nodes_[to]->id;
  // Both lambdas go by what the sender's engine believes, not by the link table. A LAN leg found
  // here may therefore be gone already, which is why callers run drop_missing_lan_legs on the
  // result.
  auto relay = [&]() -> std::optional<Leg> {
    if (!e.relay_session || !e.route_up_generation(peer, Route::Relay)) return std::nullopt;
    return Leg{to, Route::Relay, 0};
  };
  auto lan = [&]() -> std::optional<Leg> {
    auto generation = e.route_up_generation(peer, Route::Lan);
    if (!generation) return std::nullopt;
    return Leg{to, Route::Lan, *generation};
  };
  // A stated preference is binding: if that route is down the answer is nullopt, with no fallback
  // to the other. Only without a preference is the relay tried first and LAN second.
  if (preferred == Route::Relay) return relay();
  if (preferred == Route::Lan) return lan();
  if (auto leg = relay()) return leg;
  return lan();
}

bool EngineHarness::drop_missing_lan_legs(size_t d, std::vector<Leg>& legs) {
  HarnessNode& n = *nodes_[d];
  bool dropped = false;
  for (auto it = legs.begin(); it != legs.end();) {
    // A LAN leg stays only if the table holds the very generation the engine named. If the engine
    // still counts on generation 3 and the link was reopened as 5, or is closed, the leg is
    // removed.
    auto link = links_.find(link_key(d, it->to));
    if (it->route != Route::Lan || (link != links_.end() && link->second == it->generation)) {
      ++it;
      continue;
    }
    // The engine still counts on a link the router no longer has.
    const std::string peer = nodes_[it->to]->id;
    ++stats.lan_leg_missing;
    note(fmt::format("{}: no LAN link to {} any more", n.name, nodes_[it->to]->name));
    // The leg is out of the list before the engine is told, because handling its outputs may send
    // again from here. Those sends build lists of their own, so this iterator stays valid.
    it = legs.erase(it);
    dropped = true;
    handle(d, n.engine->on_lan_leg_missing(peer), "on_lan_leg_missing");
  }
  return dropped;
}

void EngineHarness::send(size_t d, const engine::output::Send& s) {
  HarnessNode& n = *nodes_[d];
  if (s.to == ops_serve::kAllDevices) {
    auto legs = broadcast_legs(d, s.route);
    drop_missing_lan_legs(d, legs);
    // A broadcast that reaches nobody is only noted: it neither fails the run nor counts as
    // unreachable.
    if (legs.empty()) {
      note(fmt::format("{} {} to all: nobody reachable", n.name, engine::variant_name(s.msg)));
      return;
    }
    put_on_way(d, legs, s.to, s.msg, std::nullopt);
    return;
  }
  auto to = index_of(s.to);
  if (!to) {
    failure(d, "Send", fmt::format("to a device outside the account: {}", s.to));
    return;
  }
  std::vector<Leg> legs;
  bool told = false;
  // The second try is for a LAN leg the engine believed in but the table no longer has: after
  // being told, the engine is asked once more for a way. Two tries bound the loop.
  for (int attempt = 0; attempt < 2 && legs.empty(); ++attempt) {
    auto leg = directed_leg(d, *to, s.route);
    if (!leg) break;
    legs.push_back(*leg);
    // A reply pinned to a LAN leg that is gone is lost with it; one the
    // router may route goes by the relay instead.
    told = drop_missing_lan_legs(d, legs) || told;
    if (told && s.route) break;
  }
  if (legs.empty()) {
    ++stats.unreachable;
    note(fmt::format("{} {} to {}: no leg ({})", n.name, engine::variant_name(s.msg),
                     nodes_[*to]->name, s.route ? engine::route_name(*s.route) : "any"));
    // The engine itself had no LAN leg for a message pinned to LAN, so the loop never reported one
    // missing. `told` keeps the report and its count from being made twice for one message.
    if (s.route == Route::Lan && !told) {
      ++stats.lan_leg_missing;
      handle(d, n.engine->on_lan_leg_missing(s.to), "on_lan_leg_missing");
    }
    return;
  }
  put_on_way(d, legs, s.to, s.msg, std::nullopt);
}

void EngineHarness::put_on_way(size_t d, const std::vector<Leg>& legs,
                               const std::string& recipient, const engine::Msg& msg,
                               std::optional<uint64_t> group, std::optional<uint64_t> blob_job) {
  HarnessNode& n = *nodes_[d];
  // The message is sealed once and each leg carries the same bytes. The context names the account,
  // sender, recipient and domain, and deliver() rebuilds its side from the packet, so
  // packet.recipient must be exactly what was sealed here: "*" for a broadcast, not the id of the
  // device at the end of the leg.
  const crypto::FrameCtx ctx{account_id_, n.id, recipient, crypto::domain_of(msg)};
  std::vector<uint8_t> frame = crypto::seal_msg(crypto::AccountKey(k_acc_), ctx, msg);
  const std::string variant(engine::variant_name(msg));
  for (const Leg& leg : legs) {
    // Counted for each leg, so one broadcast over three legs adds three.
    n.sent[variant] += 1;
    if (options.trace) {
      note(fmt::format("{} -> {} {} over {}{}", n.name, nodes_[leg.to]->name, variant,
                       engine::route_name(leg.route), recipient == "*" ? " (to all)" : ""));
    }
    Packet packet;
    packet.from = d;
    packet.to = leg.to;
    packet.recipient = recipient;
    packet.leg = leg.route;
    packet.lan_generation = leg.generation;
    packet.frame = frame;
    // Due at once: unless enqueue() delays it, the next deliver_due() takes it, which inside
    // tick() is still the same tick.
    packet.due = now_;
    packet.group = group;
    // Tells deliver() whether to count an Ops frame as directed or as broadcast at the receiver;
    // frames sent outside op serving have no group and count as broadcast.
    packet.served_to_receiver = group.has_value() && recipient != "*";
    packet.blob_job = blob_job;
    enqueue(std::move(packet));
  }
}

void EngineHarness::enqueue(Packet packet) {
  const HarnessFaults& f = options.faults;
  // A chance of zero returns before touching the generator, so a fault that is switched off uses
  // up no random numbers.
  auto chance = [this](double p) { return p > 0 && std::bernoulli_distribution(p)(rng_); };
  ++stats.sent;
  if (chance(f.delay)) {
    ++stats.delayed;
    // At tick 10 with max_delay_ticks 3 the draw is 0 to 2, so the packet becomes due at tick 11,
    // 12 or 13. max_delay_ticks must be at least 1 whenever delay is set.
    packet.due = now_ + 1 + std::uniform_int_distribution<uint64_t>(0, f.max_delay_ticks - 1)(rng_);
  }
  // Comes after the delay, so both copies share one due tick. Only one of them may keep the group
  // and job ids: the group counts one result for each leg, and a second one would settle it too
  // early.
  if (chance(f.duplicate)) {
    ++stats.duplicated;
    Packet copy = packet;
    copy.group.reset();     // the served frame is settled by the first copy
    copy.blob_job.reset();  // and so is the chunk of an image
    queue_.push_back(std::move(copy));
  }
  queue_.push_back(std::move(packet));
}

// ---------------------------------------------------------------- serving

void EngineHarness::pump(size_t d, std::optional<std::string> only, std::optional<Route> route) {
  HarnessNode& n = *nodes_[d];
  // Targets found without a leg are skipped for the rest of this call, even when progress on other
  // targets leads to more passes.
  std::set<std::string> unreachable;
  for (;;) {
    if (!ok()) return;
    std::vector<std::string> targets;
    {
      // The lock covers only the copying of the target list. serve_one takes it again for itself,
      // so it must be released before the loop below.
      auto works = ops_serve::lock_ops(*n.works);
      targets = works->idle_runnable_targets();
    }
    bool progress = false;
    for (const auto& target : targets) {
      if (only && target != *only) continue;
      if (unreachable.count(target)) continue;
      Served served = serve_one(d, target, only ? route : std::nullopt);
      if (served == Served::Unreachable) unreachable.insert(target);
      if (served == Served::Progress) progress = true;
    }
    // A pass in which no target moved ends the pump. Idle and Unreachable both count as no
    // movement, so only a frame sent or an empty frame committed buys another pass.
    if (!progress) return;
  }
}

EngineHarness::Served EngineHarness::serve_one(size_t d, const std::string& target,
                                               std::optional<Route> route) {
  HarnessNode& n = *nodes_[d];
  const bool to_all = target == ops_serve::kAllDevices;
  std::vector<Leg> legs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    legs.clear();
    if (to_all) {
      legs = broadcast_legs(d, std::nullopt);
    } else {
      auto to = index_of(target);
      if (!to) {
        failure(d, "serving", fmt::format("a target outside the account: {}", target));
        return Served::Idle;
      }
      auto leg = directed_leg(d, *to, route);
      // Unlike in send(), the route is only a wish here: if it is down, the frame goes by whatever
      // leg the engine has.
      if (!leg && route) leg = directed_leg(d, *to, std::nullopt);
      if (leg) legs.push_back(*leg);
    }
    // Once told of a missing link the engine routes by what is left.
    if (!drop_missing_lan_legs(d, legs)) break;
  }
  // The legs are settled before a frame is prepared, so an unreachable target leaves no prepared
  // frame behind that would have to be rolled back.
  if (!ok() || legs.empty()) return Served::Unreachable;

  ops_serve::OpsFrame frame;
  {
    auto works = ops_serve::lock_ops(*n.works);
    ops_serve::PeerWork* work = works->work_of(target);
    if (work == nullptr) return Served::Idle;
    auto prepared = work->prepare_next(*n.conn);
    if (!prepared) {
      failure(d, fmt::format("prepare_next for {}", target), prepared.error().message);
      return Served::Idle;
    }
    auto* ready = std::get_if<ops_serve::OpsFrame>(&*prepared);
    if (ready == nullptr) return Served::Idle;
    frame = std::move(*ready);
    // An empty frame has nothing to carry, so it is committed on the spot, under the same lock,
    // and nobody receives it. It still counts as progress, which makes the pump ask this target
    // for its next frame.
    if (frame.ops.empty()) {
      Status committed = work->commit(frame.token.work_id, frame.token.seq);
      if (!committed) {
        failure(d, fmt::format("commit of an empty frame for {}", target),
                committed.error().message);
        return Served::Idle;
      }
      ++stats.empty_frames;
      return Served::Progress;
    }
  }

  // One group stands for one frame on all its legs. A broadcast over three legs starts with three
  // outstanding, and finish_copy commits or rolls back the whole frame once the third result is
  // in.
  const uint64_t id = ++group_counter_;
  ServeGroup group;
  group.sender = d;
  group.incarnation = n.incarnation;
  group.target = target;
  group.work_id = frame.token.work_id;
  group.seq = frame.token.seq;
  group.outstanding = legs.size();
  group.over_relay = std::any_of(legs.begin(), legs.end(),
                                 [](const Leg& leg) { return leg.route == Route::Relay; });
  // Kept only for this device's own ops, as the number that may later raise relay_acked_seq. It
  // has to be read here, before the ops are moved into the message; the list is not empty, since
  // empty frames returned above.
  if (frame.origin == n.id) group.own_last_seq = frame.ops.back().origin_seq;
  groups_.emplace(id, group);
  ++stats.served_frames;
  engine::Msg msg{engine::Msg::Ops{frame.origin, std::move(frame.ops)}};
  put_on_way(d, legs, target, msg, id);
  return Served::Progress;
}

void EngineHarness::finish_copy(uint64_t id, bool lost) {
  auto found = groups_.find(id);
  if (found == groups_.end()) return;
  ServeGroup& group = found->second;
  // One lost copy spoils the frame for all legs: with two of three delivered, the third loss rolls
  // everything back, and devices that already had the ops may see them again. Nothing is settled
  // before the last copy reports.
  group.lost = group.lost || lost;
  if (--group.outstanding > 0) return;
  // Copied and erased before anything else happens, because the pump at the end can add new groups
  // and the reference must not be used past this point.
  ServeGroup done = group;
  groups_.erase(found);
  HarnessNode& n = *nodes_[done.sender];
  // A restart dropped the serving state the frame came from.
  if (n.incarnation != done.incarnation) return;
  {
    auto works = ops_serve::lock_ops(*n.works);
    ops_serve::PeerWork* work = works->work_of(done.target);
    if (work == nullptr) {
      failure(done.sender, "settling a served frame",
              fmt::format("the target {} is gone while its frame was on the way", done.target));
      return;
    }
    // Settled in a scope of its own, so that the lock is released before the pump below takes it
    // again.
    Status settled = done.lost ? work->rollback(done.work_id, done.seq)
                               : work->commit(done.work_id, done.seq);
    if (!settled) {
      failure(done.sender, done.lost ? "rollback" : "commit", settled.error().message);
      return;
    }
  }
  if (done.lost) {
    ++stats.rollbacks;
    return;  // tried again on the next tick's pump
  }
  ++stats.commits;
  // Moves forward only, and only for a frame of the sender's own ops that had a relay leg and lost
  // no copy. session_start hands this number to the engine at the next relay session.
  if (done.over_relay && done.own_last_seq > n.relay_acked_seq) {
    n.relay_acked_seq = done.own_last_seq;
  }
  // The pump keeps going while the target has work.
  pump(done.sender, done.target, std::nullopt);
}

// ---------------------------------------------------------------- image serving

void EngineHarness::start_blob_job(size_t d, engine::BlobServe serve) {
  HarnessNode& n = *nodes_[d];
  const uint64_t id = ++blob_job_counter_;
  ++stats.blob_jobs;
  note(fmt::format("{} serves image {} ({} bytes) to {} over {}", n.name, serve.image_id,
                   serve.size, index_of(serve.peer) ? nodes_[*index_of(serve.peer)]->name : "?",
                   engine::route_name(serve.route)));
  // Each job begins at the first chunk and has one chunk on the way at a time: blob_step sends it,
  // deliver() reports its fate to blob_chunk_settled, and that calls blob_step for the next.
  serve.next_idx = 0;
  blob_jobs_.emplace(id, BlobJob{d, n.incarnation, std::move(serve), false});
  blob_step(id);
}

void EngineHarness::end_blob_job(uint64_t id, int64_t& counter, const std::string& why) {
  // The caller picks the counter, and with it the outcome that is counted. An id that is already
  // gone counts nothing, so ending a job twice does no harm to the statistics.
  auto found = blob_jobs_.find(id);
  if (found == blob_jobs_.end()) return;
  ++counter;
  note(fmt::format("{} image job {} ends: {}", nodes_[found->second.sender]->name,
                   found->second.serve.image_id, why));
  blob_jobs_.erase(found);
}

void EngineHarness::blob_step(uint64_t id) {
  auto found = blob_jobs_.find(id);
  if (found == blob_jobs_.end() || !ok()) return;
  const size_t d = found->second.sender;
  HarnessNode& n = *nodes_[d];
  // The serving process is gone with its pumps.
  if (found->second.incarnation != n.incarnation) {
    end_blob_job(id, stats.blob_jobs_abandoned, "its device restarted");
    return;
  }
  // A copy, not a reference: drop_missing_lan_legs below hands outputs to the engine, which can
  // start or end jobs while this one is being stepped. For the same reason the job is looked up
  // again afterwards.
  const engine::BlobServe serve = found->second.serve;
  const uint32_t idx = serve.next_idx;
  auto to = index_of(serve.peer);
  if (!to) {
    failure(d, "ServeBlob", fmt::format("to a device outside the account: {}", serve.peer));
    return;
  }
  // The leg first: a job whose leg went ends, a chunk held back or not.
  std::vector<Leg> legs;
  if (auto leg = directed_leg(d, *to, serve.route)) legs.push_back(*leg);
  drop_missing_lan_legs(d, legs);
  if (!ok()) return;
  if (legs.empty()) {
    end_blob_job(id, stats.blob_jobs_abandoned,
                 fmt::format("its {} leg is gone", engine::route_name(serve.route)));
    return;
  }
  found = blob_jobs_.find(id);
  if (found == blob_jobs_.end()) return;
  // A held chunk leaves the job in place with nothing on the way, and tick() steps it again. The
  // note is written only at the first refusal, but blob_chunks_held grows at every one: held over
  // three steps, one note and a count of three.
  if (options.hold_chunk && options.hold_chunk(d, serve, idx)) {
    if (!found->second.held) {
      note(fmt::format("{} holds chunk {} of {}", n.name, idx, serve.image_id));
    }
    found->second.held = true;
    ++stats.blob_chunks_held;
    return;
  }
  found->second.held = false;

  // Read from the database only now, after any hold, so a change made while the chunk was kept
  // back shows up here as an empty result and ends the job.
  auto read = engine::read_blob_chunk(*n.conn, serve, idx);
  if (!read) {
    failure(d, fmt::format("read_blob_chunk({}, {})", serve.image_id, idx), read.error().message);
    return;
  }
  if (!*read) {
    end_blob_job(id, stats.blob_jobs_changed, "the image changed since the pull");
    return;
  }
  engine::Msg msg{engine::Msg::BlobChunk{serve.image_id, serve.transfer, idx, serve.is_last(idx),
                                         std::move(**read)}};
  // The hook alters the bytes before the frame is sealed. The frame therefore still opens at the
  // receiver, and it is the engine there that gets the changed chunk.
  if (options.tamper_chunk) {
    auto& chunk = std::get<engine::Msg::BlobChunk>(msg.body);
    if (options.tamper_chunk(d, serve, idx, chunk.data)) {
      ++stats.blob_chunks_tampered;
      note(fmt::format("{} chunk {} of {} tampered with", n.name, idx, serve.image_id));
    }
  }
  ++stats.blob_chunks_sent;
  put_on_way(d, legs, serve.peer, msg, std::nullopt, id);
}

void EngineHarness::blob_chunk_settled(uint64_t id, bool delivered) {
  auto found = blob_jobs_.find(id);
  if (found == blob_jobs_.end()) return;
  // A lost chunk ends the whole job; it is not sent again from here.
  if (!delivered) {
    end_blob_job(id, stats.blob_jobs_abandoned, "a chunk was lost on its leg");
    return;
  }
  engine::BlobServe& serve = found->second.serve;
  // For an image of three chunks, results for 0 and 1 move on to the next index, and the result
  // for 2 finishes the job. The index is advanced in the stored job, since blob_step looks it up
  // afresh.
  if (serve.is_last(serve.next_idx)) {
    end_blob_job(id, stats.blob_jobs_finished, "every chunk delivered");
    return;
  }
  ++serve.next_idx;
  blob_step(id);
}

// ---------------------------------------------------------------- delivery

bool EngineHarness::leg_alive(const Packet& packet) const {
  const HarnessNode& from = *nodes_[packet.from];
  const HarnessNode& to = *nodes_[packet.to];
  // The relay needs both ends in session at the moment of delivery. A LAN packet needs the very
  // link it was sent on: one sent on generation 4 is lost if the link has since come back as 5.
  if (packet.leg == Route::Relay) return from.relay_up() && to.relay_up();
  auto link = links_.find(link_key(packet.from, packet.to));
  return link != links_.end() && link->second == packet.lan_generation;
}

// Takes one packet to its end: leg check, drop, vanish, opening, then the receiver's engine. On
// each path that does not record a failure, a served frame and an image chunk report their result
// exactly once, or their sender would wait for good and quiet() would stay false.
void EngineHarness::deliver(Packet packet) {
  auto lose = [&] {
    if (packet.group) finish_copy(*packet.group, true);
    if (packet.blob_job) blob_chunk_settled(*packet.blob_job, false);
  };
  if (!leg_alive(packet)) {
    ++stats.unreachable;
    note(fmt::format("{} -> {}: leg gone", nodes_[packet.from]->name, nodes_[packet.to]->name));
    lose();
    return;
  }
  const double drop = options.faults.drop;
  if (drop > 0 && std::bernoulli_distribution(drop)(rng_)) {
    ++stats.dropped;
    note(fmt::format("{} -> {}: dropped", nodes_[packet.from]->name, nodes_[packet.to]->name));
    lose();
    return;
  }

  // The reverse of a drop: the sender is told of success, so it commits or goes on to the next
  // chunk, while the receiver gets nothing. No rollback follows.
  const double vanish = options.faults.vanish;
  if (vanish > 0 && std::bernoulli_distribution(vanish)(rng_)) {
    ++stats.vanished;
    note(fmt::format("{} -> {}: vanished after the acknowledgement", nodes_[packet.from]->name,
                     nodes_[packet.to]->name));
    if (packet.group) finish_copy(*packet.group, false);
    if (packet.blob_job) blob_chunk_settled(*packet.blob_job, true);
    return;
  }

  HarnessNode& rx = *nodes_[packet.to];
  const HarnessNode& tx = *nodes_[packet.from];
  const crypto::Arrival arrival{account_id_, tx.id, packet.recipient};
  crypto::Received received = crypto::receive_frame(crypto::AccountKey(k_acc_), arrival,
                                                    std::span<const uint8_t>(packet.frame));
  auto* opened = std::get_if<crypto::ReceivedMsg>(&received);
  // Both ends use the same account key and the same fields, so a frame that does not open as a
  // message is a failure whatever faults or options are set.
  if (opened == nullptr) {
    failure(packet.to, fmt::format("a frame from {}", tx.name), received_text(received));
    return;
  }
  if (opened->domain != crypto::domain_of(opened->msg)) {
    failure(packet.to, fmt::format("a frame from {}", tx.name), "delivered under another domain");
    return;
  }
  const std::string variant(engine::variant_name(opened->msg));
  ++rx.received[variant];
  // Measured now because the message is moved into on_msg below. -1 means no image chunk, so a
  // chunk of zero bytes is still counted.
  int64_t chunk_bytes = -1;
  if (const auto* chunk = std::get_if<engine::Msg::BlobChunk>(&opened->msg.body)) {
    chunk_bytes = static_cast<int64_t>(chunk->data.size());
  }

  bool stale = false;
  if (const auto* ops = std::get_if<engine::Msg::Ops>(&opened->msg.body)) {
    ++(packet.served_to_receiver ? rx.directed_ops_frames : rx.broadcast_ops_frames);
    // A frame is stale when it has ops and the receiver's log already holds every one. This has to
    // be found out before on_msg, which may log them. One missing op clears the flag; an empty
    // frame is never stale.
    stale = !ops->ops.empty();
    std::string error;
    for (const auto& op : ops->ops) {
      if (!logged(*rx.conn, op.op_id, error)) {
        stale = false;
        break;
      }
    }
    if (!error.empty()) {
      failure(packet.to, "reading its op log", error);
      return;
    }
  }

  engine::Outputs outputs;
  Status handled = rx.engine->on_msg(*rx.conn, *rx.clock, tx.id, packet.leg,
                                     std::move(opened->msg), outputs);
  ++stats.delivered;
  if (packet.leg == Route::Lan) ++stats.delivered_over_lan;
  if (!handled) {
    failure(packet.to, fmt::format("on_msg({} from {})", variant, tx.name),
            handled.error().message);
    return;
  }
  // Repeated ops are allowed, for instance after a rollback, but must pass without an event. Other
  // outputs are let through and handled below.
  if (stale) {
    ++stats.stale_frames;
    ++rx.stale_ops_frames;
    for (const auto& output : outputs) {
      if (const auto* e = std::get_if<engine::output::Event>(&output)) {
        failure(packet.to, fmt::format("an Ops frame from {} of ops it had", tx.name),
                "produced " + event_line(e->event));
      }
    }
  }
  if (chunk_bytes >= 0) {
    ++stats.blob_chunks_delivered;
    stats.blob_bytes_delivered += chunk_bytes;
  }
  // The served frame is settled before the receiver's outputs are handled, so the sender's next
  // frame for that target enters the queue ahead of any reply.
  if (packet.group) finish_copy(*packet.group, false);
  handle(packet.to, std::move(outputs), "on_msg");
  if (packet.blob_job && ok()) blob_chunk_settled(*packet.blob_job, true);
}

void EngineHarness::deliver_due() {
  const double reorder = options.faults.reorder;
  // The queue is searched anew for each packet, because a delivery can add messages that are due
  // in this same tick. The loop ends when nothing is due or a failure is recorded.
  while (ok()) {
    // The due messages, in the order they were sent.
    std::vector<size_t> due;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i].due <= now_) {
        due.push_back(i);
        // Without reordering only the oldest due packet matters, so the search stops there; more
        // than one entry in `due` therefore means that reorder is above zero.
        if (reorder <= 0) break;
      }
    }
    if (due.empty()) return;
    size_t pick = due.front();
    if (due.size() > 1 && std::bernoulli_distribution(reorder)(rng_)) {
      // The draw starts at 1, so the pick always overtakes the oldest: with due positions 0, 2 and
      // 5 it is 2 or 5.
      pick = due[std::uniform_int_distribution<size_t>(1, due.size() - 1)(rng_)];
      ++stats.reordered;
    }
    // Taken out of the queue before delivery, since deliver() may append to the queue and make
    // positions and references stale.
    Packet packet = std::move(queue_[pick]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
    // Stops two devices that answer each other without end. The count is cleared only in tick(),
    // so a further deliver_due() in the same tick, as in settle(), uses up the same allowance.
    if (++deliveries_this_tick_ > options.max_deliveries_per_tick) {
      failure(packet.to, "delivering", "the deliveries of one tick never end");
      return;
    }
    deliver(std::move(packet));
  }
}

// ---------------------------------------------------------------- connectivity

std::pair<size_t, size_t> EngineHarness::link_key(size_t a, size_t b) const {
  // One entry for both directions: (3, 1) and (1, 3) both give {1, 3}.
  return {std::min(a, b), std::max(a, b)};
}

// Callers set the node's relay and partition flags first, because the outputs handled here are
// already sent over the new session. The engine learns of its own session before it hears of any
// peer.
void EngineHarness::session_start(size_t d) {
  HarnessNode& n = *nodes_[d];
  note(fmt::format("{} relay session up (acknowledged seq {})", n.name, n.relay_acked_seq));
  auto up = n.engine->on_relay_session_up(*n.conn, n.relay_acked_seq);
  if (!up) {
    failure(d, "on_relay_session_up", up.error().message);
    return;
  }
  handle(d, std::move(up).value(), "on_relay_session_up");
  // Then the relay's online reports: the leg of every online peer comes up
  // on both ends, and each end is told for op serving.
  for (size_t j = 0; j < nodes_.size() && ok(); ++j) {
    if (j == d || !nodes_[j]->relay_up()) continue;
    // Each end gets the leg first and then the call for op serving, so what the second call sends
    // can already use the leg.
    for (auto [self, other] : {std::pair{d, j}, std::pair{j, d}}) {
      HarnessNode& at = *nodes_[self];
      handle(self, at.engine->on_relay_peer_up(nodes_[other]->id), "on_relay_peer_up");
      engine::Outputs online;
      Status told = at.engine->on_peer_online_ops(nodes_[other]->id, online);
      if (!told) {
        failure(self, "on_peer_online_ops", told.error().message);
        return;
      }
      handle(self, std::move(online), "on_peer_online_ops");
    }
  }
}

// tell_self is false when the device restarts: its engine is about to be replaced and hears
// nothing, while peers with a session are still told that it left.
void EngineHarness::session_end(size_t d, bool tell_self) {
  HarnessNode& n = *nodes_[d];
  note(fmt::format("{} relay session down", n.name));
  if (tell_self) handle(d, n.engine->on_relay_session_down(), "on_relay_session_down");
  for (size_t j = 0; j < nodes_.size() && ok(); ++j) {
    if (j == d || !nodes_[j]->relay_up()) continue;
    handle(j, nodes_[j]->engine->on_relay_peer_down(n.id), "on_relay_peer_down");
  }
}

void EngineHarness::link_up(size_t a, size_t b) {
  // Every opening gets a new number, stored before either engine is told. Their first outputs may
  // already go over this link, and drop_missing_lan_legs would throw them out if the table did not
  // have it yet.
  const uint64_t generation = ++link_counter_;
  links_[link_key(a, b)] = generation;
  note(fmt::format("LAN link {}-{} up (generation {})", nodes_[a]->name, nodes_[b]->name,
                   generation));
  for (auto [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
    HarnessNode& at = *nodes_[self];
    auto up = at.engine->on_lan_link_up(*at.conn, nodes_[other]->id, generation);
    if (!up) {
      failure(self, "on_lan_link_up", up.error().message);
      return;
    }
    handle(self, std::move(up).value(), "on_lan_link_up");
  }
}

void EngineHarness::link_down(size_t a, size_t b, bool tell_a, bool tell_b) {
  auto link = links_.find(link_key(a, b));
  // Does nothing for a link that is unknown or already closed. A closed link keeps its entry with
  // no generation, which go_online reads as a link to open again.
  if (link == links_.end() || !link->second) return;
  const uint64_t generation = *link->second;
  // Closed before the engines are told, so nothing they send in response can use the old link; the
  // number was copied above because both reports need it.
  link->second.reset();
  note(fmt::format("LAN link {}-{} down (generation {})", nodes_[a]->name, nodes_[b]->name,
                   generation));
  if (tell_a) handle(a, nodes_[a]->engine->on_lan_link_down(nodes_[b]->id, generation), "on_lan_link_down");
  if (tell_b) handle(b, nodes_[b]->engine->on_lan_link_down(nodes_[a]->id, generation), "on_lan_link_down");
}

void EngineHarness::go_offline(size_t d, bool tell_self) {
  HarnessNode& n = *nodes_[d];
  // Read before the flag below is set, so it tells whether there was a session to end.
  const bool had_relay = n.relay_up();
  n.partitioned = true;
  if (had_relay) session_end(d, tell_self);
  // link_down only clears the generation and erases no entry, so walking the table while calling
  // it is sound. The other end is told even when this device is not.
  for (auto& [key, generation] : links_) {
    if (!generation || (key.first != d && key.second != d)) continue;
    const size_t other = key.first == d ? key.second : key.first;
    link_down(d, other, tell_self, true);
  }
}

void EngineHarness::go_online(size_t d) {
  HarnessNode& n = *nodes_[d];
  // Cleared first, as both the session and the links opened below send at once.
  n.partitioned = false;
  if (n.relay_wanted) session_start(d);
  for (auto& [key, generation] : links_) {
    if (generation || (key.first != d && key.second != d)) continue;
    const size_t other = key.first == d ? key.second : key.first;
    // A link whose other end is still partitioned stays closed; it opens when that device comes
    // online in its turn.
    if (nodes_[other]->partitioned) continue;
    link_up(d, other);
  }
}

void EngineHarness::relay_up(size_t d) {
  HarnessNode& n = *nodes_[d];
  if (n.relay_wanted) return;
  n.relay_wanted = true;
  // While partitioned only the wish is recorded, and go_online starts the session later. A second
  // call without a relay_down in between does nothing.
  if (!n.partitioned) session_start(d);
}

void EngineHarness::relay_down(size_t d) {
  HarnessNode& n = *nodes_[d];
  if (!n.relay_wanted) return;
  // For a partitioned device the session already ended in go_offline, so only the wish is
  // withdrawn.
  if (!n.partitioned) session_end(d, true);
  n.relay_wanted = false;
}

void EngineHarness::lan_up(size_t a, size_t b) {
  auto key = link_key(a, b);
  // A link that is up is closed for both ends first, so calling this twice gives a new generation
  // instead of two links.
  if (links_.count(key)) link_down(a, b, true, true);
  links_[key] = std::nullopt;
  if (!nodes_[a]->partitioned && !nodes_[b]->partitioned) link_up(a, b);
}

void EngineHarness::lan_down(size_t a, size_t b, bool reported_late) {
  auto link = links_.find(link_key(a, b));
  if (link == links_.end()) return;
  // Late reporting removes the link at once but leaves both engines counting on it until the next
  // tick. Sends made in between find the leg missing, which is the case drop_missing_lan_legs
  // handles.
  if (reported_late && link->second) {
    note(fmt::format("LAN link {}-{} lost (generation {}), reported next tick", nodes_[a]->name,
                     nodes_[b]->name, *link->second));
    late_reports_.push_back({a, b, *link->second});
    links_.erase(link);
    return;
  }
  link_down(a, b, true, true);
  // Erased rather than only closed, so that go_online does not open it again after a partition.
  links_.erase(link_key(a, b));
}

void EngineHarness::partition(size_t d) {
  if (nodes_[d]->partitioned) return;
  ++stats.partitions;
  note(fmt::format("{} partitioned", nodes_[d]->name));
  go_offline(d, true);
}

void EngineHarness::heal(size_t d) {
  if (!nodes_[d]->partitioned) return;
  note(fmt::format("{} healed", nodes_[d]->name));
  go_online(d);
}

void EngineHarness::rebuild(size_t d) {
  HarnessNode& n = *nodes_[d];
  ++stats.rebuilds;
  note(fmt::format("{} restarts: its engine is built again from the database", n.name));
  // Remembered because go_offline sets the same flag. A device that was partitioned before the
  // restart stays so until heal(), and its session and links are down already.
  const bool was_partitioned = n.partitioned;
  // The old process is gone: nobody tells its engine, the peers see it leave.
  if (!was_partitioned) go_offline(d, false);
  if (options.reopen_space) {
    // The engine is destroyed before the hook runs, so none is alive while the space is reopened;
    // start_engine then builds from the node's connection.
    n.engine.reset();
    options.reopen_space(d);
  }
  start_engine(d);
  if (!ok() || was_partitioned) return;
  go_online(d);
}

// ---------------------------------------------------------------- driving

void EngineHarness::local_ops_committed(size_t d) {
  HarnessNode& n = *nodes_[d];
  // Called after the test has committed its changes to the database. The engine settles them
  // first, and only then is outbound asked what to send.
  Status settled = n.engine->on_local_ops_settled(*n.conn);
  if (!settled) {
    failure(d, "on_local_ops_settled", settled.error().message);
    return;
  }
  engine::Outputs outputs;
  Status out = n.engine->outbound(*n.conn, outputs);
  if (!out) {
    failure(d, "outbound", out.error().message);
    return;
  }
  handle(d, std::move(outputs), "outbound");
}

// Sends one Hello to all over the relay where a session exists, and one to each LAN backfill peer,
// pinned to LAN. A device with neither sends nothing.
void EngineHarness::hello_round() {
  for (size_t d = 0; d < nodes_.size() && ok(); ++d) {
    HarnessNode& n = *nodes_[d];
    if (n.engine->relay_session) {
      auto hello = n.engine->make_hello(*n.conn, std::string(ops_serve::kAllDevices), Route::Relay);
      if (!hello) {
        failure(d, "make_hello(*)", hello.error().message);
        return;
      }
      handle(d, std::move(hello).value(), "make_hello");
    }
    for (const std::string& peer : n.engine->lan_backfill_peers()) {
      auto hello = n.engine->make_hello(*n.conn, peer, Route::Lan);
      if (!hello) {
        failure(d, "make_hello(peer)", hello.error().message);
        return;
      }
      handle(d, std::move(hello).value(), "make_hello");
    }
  }
}

void EngineHarness::lan_hello(size_t d, size_t to) {
  if (!ok()) return;
  HarnessNode& n = *nodes_[d];
  auto hello = n.engine->make_hello(*n.conn, nodes_[to]->id, Route::Lan);
  if (!hello) {
    failure(d, "make_hello(peer)", hello.error().message);
    return;
  }
  handle(d, std::move(hello).value(), "make_hello");
}

// The order within a tick is fixed: late link reports, every engine's tick, op serving, held
// chunks, Hellos, and deliveries last, so what the earlier steps produce can arrive in the same
// tick unless it is delayed.
void EngineHarness::tick() {
  if (!ok()) return;
  ++now_;
  deliveries_this_tick_ = 0;
  // Down reports of links lost last tick; a newer link to the same peer
  // may be up by now.
  std::vector<LateReport> reports;
  reports.swap(late_reports_);
  for (const LateReport& r : reports) {
    for (auto [self, other] : {std::pair{r.a, r.b}, std::pair{r.b, r.a}}) {
      handle(self, nodes_[self]->engine->on_lan_link_down(nodes_[other]->id, r.generation),
             "on_lan_link_down");
    }
  }
  for (size_t d = 0; d < nodes_.size() && ok(); ++d) {
    HarnessNode& n = *nodes_[d];
    handle(d, n.engine->on_tick(), "on_tick");
    engine::Outputs outputs;
    Status ticked = n.engine->ops_tick(*n.conn, outputs);
    if (!ticked) {
      failure(d, "ops_tick", ticked.error().message);
      return;
    }
    {
      // The scope gives the lock back before the outputs are handled, since a ServeOps among them
      // pumps and takes it again.
      auto works = ops_serve::lock_ops(*n.works);
      works->clear_relay_yields();
    }
    handle(d, std::move(outputs), "ops_tick");
  }
  // Runs after all engines have ticked, and gives frames rolled back earlier their next try.
  for (size_t d = 0; d < nodes_.size() && ok(); ++d) pump(d, std::nullopt, std::nullopt);
  // The chunks kept back are offered again.
  std::vector<uint64_t> held;
  // The ids are collected first because blob_step can erase jobs from the table being walked.
  for (const auto& [id, job] : blob_jobs_) {
    if (job.held) held.push_back(id);
  }
  for (uint64_t id : held) {
    if (ok()) blob_step(id);
  }
  // With hello_every 5 this runs at ticks 5, 10 and 15; 0 turns the regular Hellos off.
  if (options.hello_every != 0 && now_ % options.hello_every == 0) hello_round();
  deliver_due();
}

void EngineHarness::run_ticks(uint64_t n) {
  for (uint64_t i = 0; i < n && ok(); ++i) tick();
}

int64_t EngineHarness::op_count(size_t d) const {
  auto count = nodes_[d]->conn->query_int("SELECT COUNT(*) FROM oplog");
  // -1 means the query failed; no failure is recorded for it.
  return count ? count->value_or(0) : -1;
}

int64_t EngineHarness::total_ops() const {
  int64_t total = 0;
  for (size_t d = 0; d < nodes_.size(); ++d) total += op_count(d);
  return total;
}

bool EngineHarness::images_settled() const {
  for (const auto& n : nodes_) {
    if (!n->engine->missing_images.empty() || !n->engine->pulls.empty()) return false;
  }
  return true;
}

bool EngineHarness::quiet() const {
  // Covers what the harness has on the way, delayed packets included; the loop below covers what
  // the engines still have to serve, send or settle.
  if (!queue_.empty() || !groups_.empty() || !blob_jobs_.empty()) return false;
  for (const auto& n : nodes_) {
    auto works = ops_serve::lock_ops(*n->works);
    for (const auto& [target, state] : works->targets) {
      const auto& w = state.work;
      if (w.has_work() || w.pending || w.inflight || !w.deferred.empty()) return false;
    }
  }
  return true;
}

bool EngineHarness::settle(uint64_t max_ticks) {
  // The faults stay reset after this returns, so a test that goes on must set them again. The
  // partitions are healed before the relay sessions are raised, and links kept in the table come
  // back with them.
  options.faults = {};
  for (size_t d = 0; d < nodes_.size() && ok(); ++d) heal(d);
  for (size_t d = 0; d < nodes_.size() && ok(); ++d) relay_up(d);
  const uint64_t every = options.hello_every != 0 ? options.hello_every : 4;
  // Never equal to a real total, so the first check cannot count as still. With a period of 4 and
  // a start at tick 10, the checks fall on ticks 12, 16 and 20, and 20 is the earliest success;
  // max_ticks must leave room for three checks.
  int64_t last_total = -1;
  int still = 0;
  for (uint64_t t = 0; t < max_ticks && ok(); ++t) {
    tick();
    if (now_ % every != 0) continue;
    // With regular Hellos on, tick() has just run the round. Otherwise it is run here, and
    // delivered at once so that its effects are seen by the check below.
    if (options.hello_every == 0) {
      hello_round();
      deliver_due();
    }
    const int64_t total = total_ops();
    // All conditions must hold together, and any movement starts the count again from 0.
    still = total == last_total && quiet() && images_settled() ? still + 1 : 0;
    last_total = total;
    // Two Hello rounds in a row that moved nothing and left nothing to do.
    if (still >= 2) return ok();
  }
  // Charged to device 0 because the failure needs a device and belongs to none in particular.
  if (ok()) failure(0, "settle", fmt::format("still moving after {} quiet ticks", max_ticks));
  return false;
}

}  // namespace quorvel::testing
