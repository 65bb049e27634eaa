/*
 * Builds a space's engine from its database rows and sends each opened message to the handler for
 * its kind. create restores the identity, the parked origins and the breaker; on_runtime_started
 * then fills the list of wanted images, once. on_msg wraps dispatch_msg: it notes the state
 * before, pins the replies after, and keeps image pulls going when one ends. The handlers share
 * the engine's maps and append to the caller's Outputs, whose order is the order of sending.
 */
#include "sync/engine/engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "sync/engine/missing_blobs.h"

namespace quorvel::sync::engine {

const char* route_name(Route route) { return route == Route::Lan ? "Lan" : "Relay"; }

// Leaves the route empty and same_leg false, so the router picks the legs; pin_replies skips
// broadcasts in any case.
Output want_to_all(const std::string& origin, int64_t from_seq) {
  return output::Send{std::string(ops_serve::kAllDevices),
                      Msg{Msg::Want{origin, from_seq}}, false, std::nullopt};
}

Output event_output(EngineEvent event) { return output::Event{std::move(event)}; }

namespace {

Result<std::string> read_device_id(db::Connection& conn) {
  QV_ASSIGN(db::Statement row, conn.query_row("SELECT value FROM sync_meta WHERE key = 'device_id'"));
  return row.text_at(0);
}

// Each parked origin with the relay device last written for it.
Result<std::map<std::string, std::optional<std::string>>> read_quarantine(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT origin, relay_from_last FROM sync_quarantine"));
  std::map<std::string, std::optional<std::string>> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return rows;
    QV_ASSIGN(std::string origin, stmt.text_at(0));
    rows[std::move(origin)] = stmt.column_optional_text(1);
  }
}

}  // namespace

Result<Engine> Engine::create(db::Connection& conn, bool blobs_off,
                              std::shared_ptr<ops_serve::SharedOpsWorks> ops_works,
                              std::shared_ptr<PeerCaps> peer_caps) {
  Engine engine;
  auto device = read_device_id(conn);
  if (!device) {
    return fail(fmt::format("引擎装配失败:sync_meta 缺 device_id({})", device.error().message));
  }
  engine.device_id = std::move(device).value();
  // Needs the device id read above, as the own origin is named by it. If the own log ends at 42,
  // both marks below start at 42; with no own ops they start at 0.
  QV_ASSIGN(int64_t own, watermark(conn, engine.device_id));
  engine.announced_seq = own;
  engine.settled_seq = own;

  auto parked = read_quarantine(conn);
  if (!parked) {
    return fail(fmt::format("引擎装配失败:读 sync_quarantine({})", parked.error().message));
  }
  engine.quarantine_relay_last = std::move(parked).value();
  // The set repeats the keys of the map, so both must change together when an origin is parked or
  // released.
  for (const auto& entry : engine.quarantine_relay_last) engine.quarantined.insert(entry.first);

  // No row means an untripped breaker; a stored reason keeps it tripped across restarts.
  QV_ASSIGN(engine.breaker,
            conn.query_text("SELECT value FROM sync_meta WHERE key = 'poison_breaker'"));
  engine.blobs_off = blobs_off;
  engine.ops_works = std::move(ops_works);
  engine.peer_caps = std::move(peer_caps);
  return engine;
}

Status Engine::on_runtime_started(db::Connection& conn) {
  // Gathering again would list images whose pull is already running as missing too, and they could
  // then be asked for twice.
  if (started) {
    return fail("引擎装配初始化只许一次(重复派生会破坏缺图清单与在飞拉流的互斥)");
  }
  started = true;
  if (blobs_off) {
    missing_images.clear();
    return {};
  }
  QV_ASSIGN(missing_images, missing_blobs_where(conn, std::nullopt));
  return {};
}

Status Engine::on_msg(db::Connection& conn, clock::Clock& clock, const std::string& from,
                      Route route, Msg msg, Outputs& outputs) {
  // The caller's list may already hold outputs of earlier calls. With 3 entries before and 5
  // after, only indices 3 and 4 are replies to this message.
  const size_t first_new = outputs.size();
  const bool pulling_before = !pulls.empty();
  const size_t wanted_before = missing_images.size();
  Status result = dispatch_msg(conn, clock, from, route, msg, outputs);

  // Pinned before the follow-up pulls and wants are appended, because those answer no request and
  // must not be tied to the leg this message came by. It also runs when the handler failed, for
  // whatever was appended by then.
  pin_replies(outputs, first_new, route);
  // A pull that just ended leads straight to the next pull from a device
  // known to hold a wanted image, else, like images newly wanted, to the
  // next wants rather than a tick later.
  if (pulling_before && pulls.empty() && result) {
    Status next = pull_from_known_holder(conn, outputs);
    if (!next) return next;
  }
  // If the step above started a new pull, this adds nothing, since no wants go out while a pull
  // runs.
  if (pulling_before || missing_images.size() > wanted_before) append_want_batch(outputs);
  return result;
}

Status Engine::dispatch_msg(db::Connection& conn, clock::Clock& clock, const std::string& from,
                            Route route, Msg& msg, Outputs& outputs) {
  if (auto* ops = std::get_if<Msg::Ops>(&msg.body)) return on_ops(conn, clock, from, *ops, outputs);
  if (auto* want = std::get_if<Msg::Want>(&msg.body)) return on_want(from, route, *want, outputs);
  if (auto* hello = std::get_if<Msg::Hello>(&msg.body)) {
    return on_hello(conn, from, route, *hello, outputs);
  }
  // blobs_off is not tested for BlobWant and BlobPull: it stops this device from fetching images,
  // while requests from peers still reach their handlers.
  if (auto* want = std::get_if<Msg::BlobWant>(&msg.body)) {
    return on_blob_want(conn, from, *want, outputs);
  }
  if (auto* have = std::get_if<Msg::BlobHave>(&msg.body)) {
    if (blobs_off) return {};
    return on_blob_have(conn, from, route, *have, outputs);
  }
  if (auto* pull = std::get_if<Msg::BlobPull>(&msg.body)) {
    return on_blob_pull(conn, from, route, *pull, outputs);
  }
  if (auto* deny = std::get_if<Msg::BlobDeny>(&msg.body)) {
    // Without a running pull there is nothing a denial could refer to, so a late one is dropped
    // and still counts as handled.
    if (!pulls.empty()) on_blob_deny(from, route, *deny, outputs);
    return {};
  }
  // The chunk is the one kind left. std::get throws on any other, so a new message kind needs its
  // own branch above this line.
  auto& chunk = std::get<Msg::BlobChunk>(msg.body);
  if (!blobs_off && !pulls.empty()) on_blob_chunk(conn, from, route, chunk, outputs);
  return {};
}

PoisonStatus Engine::poison_status() const {
  // std::set already iterates in ascending byte order.
  return PoisonStatus{std::vector<std::string>(quarantined.begin(), quarantined.end()), breaker};
}

Output Engine::ops_notice(const std::string& peer, bool refused) {
  std::string subject =
      peer == ops_serve::kAllDevices ? std::string("本机新增内容") : fmt::format("与 {} 的对账", peer);
  std::string text =
      refused ? fmt::format("{}的补齐请求被拒(同时对账的对端已达上限)", subject)
              : fmt::format("{}的补齐已降级为全量重扫(细粒度账超限)", subject);
  return event_output(event::ServeNotice{std::move(text)});
}

// Counts the marks left by drain. An origin whose head merely leaves a gap in the sequence carries
// no mark and is not counted.
size_t Engine::suspended_count() const {
  return static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](const auto& entry) {
    return entry.second.suspended.has_value();
  }));
}

void pin_replies(Outputs& outputs, size_t first_new, Route arrived_on) {
  for (size_t i = first_new; i < outputs.size(); ++i) {
    auto* send = std::get_if<output::Send>(&outputs[i]);
    // A route that is already set wins, so a handler can choose a leg itself and keep it.
    if (send == nullptr || send->to == ops_serve::kAllDevices || send->route) continue;
    if (arrived_on == Route::Lan) {
      // A reply to a relay message without same_leg falls through both branches and stays
      // unrouted.
      send->route = Route::Lan;
    } else if (send->same_leg) {
      send->route = Route::Relay;
    }
  }
}

Result<int64_t> watermark(db::Connection& conn, const std::string& origin) {
  // The maximum stands for "everything up to here" only because ops are applied without gaps. An
  // origin with no ops gives 0, which makes 1 the first sequence drain accepts.
  QV_ASSIGN(std::optional<int64_t> seq,
            conn.query_int_cached("SELECT COALESCE(MAX(origin_seq), 0) FROM oplog WHERE origin = ?1",
                                  origin));
  return seq.value_or(0);
}

bool same_op(const replay::RemoteOp& a, const replay::RemoteOp& b) { return a == b; }

}  // namespace quorvel::sync::engine
