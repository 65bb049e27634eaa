// The legs by which each peer is reachable, and what every route event
// changes: pulls over a leg that went away or came back under another
// link are dropped and their images wanted again.
#include <fmt/format.h>

#include <algorithm>

#include "sync/engine/engine.h"

namespace quorvel::sync::engine {

// Each image is asked of every device by Mail, with the route left to the router.
Outputs rewant(const std::vector<std::string>& image_ids) {
  Outputs outputs;
  outputs.reserve(image_ids.size());
  for (const auto& id : image_ids) {
    outputs.push_back(output::Send{std::string(ops_serve::kAllDevices), Msg{Msg::BlobWant{id}},
                                   false, std::nullopt});
  }
  return outputs;
}

// Creates a default entry, with the leg down, when there is none. Lookups that must not add
// entries use routes.find instead.
RouteState& Engine::route_mut(const std::string& peer, Route route) {
  return routes[PeerRoute{peer, route}];
}

std::vector<std::string> Engine::mark_route_up(const std::string& peer, Route route,
                                               uint64_t generation) {
  // Only pulls begun under another link are dropped: if generation 8 replaces 7, those of 7 go,
  // while a repeated report of 8 keeps its own. The caller must pass the returned ids to rewant,
  // or those images are not asked for again here.
  auto ids = invalidate_pulls([&](const std::string&, const Pull& pull) {
    return pull.peer == peer && pull.route == route && pull.generation != generation;
  });
  RouteState& state = route_mut(peer, route);
  state.up = true;
  state.generation = generation;
  // A device that has just come within reach may hold what nobody else had.
  want_pace.clear();
  return ids;
}

void Engine::route_down(const std::string& peer, Route route) {
  auto entry = routes.find(PeerRoute{peer, route});
  if (entry == routes.end()) return;
  entry->second.up = false;
  // An entry with a cool-down deadline stays, so a leg that drops and returns doesn't escape its
  // cool-down.
  if (!entry->second.deadline) routes.erase(entry);
}

std::optional<uint64_t> Engine::route_up_generation(const std::string& peer, Route route) const {
  auto entry = routes.find(PeerRoute{peer, route});
  // A leg that is down but cooling still holds its old generation, which must not be taken for a
  // live link.
  if (entry == routes.end() || !entry->second.up) return std::nullopt;
  return entry->second.generation;
}

// Unlike route_down, this forgets cool-downs as well, along with every failed image source on the
// route. Images left with no failed source lose their entry.
void Engine::reset_route_dimension(Route route) {
  std::erase_if(routes, [route](const auto& entry) { return entry.first.second == route; });
  for (auto it = failed_sources.begin(); it != failed_sources.end();) {
    std::erase_if(it->second, [route](const PeerRoute& source) { return source.second == route; });
    it = it->second.empty() ? failed_sources.erase(it) : std::next(it);
  }
}

// Starts a relay session from fresh state: local ops are settled first, then the per-session
// notices, pulls and routes are reset, and only then are outputs built. The Hello is made first,
// so it precedes the ops and image wants in the list.
Result<Outputs> Engine::on_relay_session_up(db::Connection& conn, int64_t acknowledged_seq) {
  QV_TRY(on_local_ops_settled(conn));
  ++relay_sessions;
  // The counter is not reset when a session ends, so each session gets a new number, which
  // on_relay_peer_up uses as the link generation.
  relay_session = relay_sessions;
  announced_seq = acknowledged_seq;
  skew_noticed = false;
  breaker_refused.clear();
  // Forgets which gaps and stalls were already announced, so they can be announced again in this
  // session.
  for (auto& entry : slots) {
    entry.second.wanted_from.reset();
    entry.second.reported.reset();
  }
  (void)invalidate_pulls([](const std::string&, const Pull& pull) {
    return pull.route == Route::Relay;
  });
  // Peers start out as down and are marked up again by on_relay_peer_up.
  reset_route_dimension(Route::Relay);
  want_pace.clear();
  QV_ASSIGN(Outputs outputs, make_hello(conn, std::string(ops_serve::kAllDevices), Route::Relay));
  QV_TRY(outbound(conn, outputs));
  append_want_batch(outputs);
  return outputs;
}

Outputs Engine::on_relay_session_down() {
  auto ids = invalidate_pulls([](const std::string&, const Pull& pull) {
    return pull.route == Route::Relay;
  });
  relay_session.reset();
  // Names are collected first because route_down may erase the very entry the loop over routes
  // stands on.
  std::vector<std::string> peers;
  for (const auto& entry : routes) {
    if (entry.first.second == Route::Relay) peers.push_back(entry.first.first);
  }
  for (const auto& peer : peers) route_down(peer, Route::Relay);
  return rewant(ids);
}

Outputs Engine::on_relay_peer_up(const std::string& peer) {
  // Without a session there is no generation to record, so a late report is ignored.
  if (!relay_session) return {};
  return rewant(mark_route_up(peer, Route::Relay, *relay_session));
}

Outputs Engine::on_relay_peer_down(const std::string& peer) {
  auto ids = invalidate_pulls([&](const std::string&, const Pull& pull) {
    return pull.peer == peer && pull.route == Route::Relay;
  });
  route_down(peer, Route::Relay);
  return rewant(ids);
}

Status Engine::on_peer_online_ops(const std::string& peer, Outputs& outputs) {
  ops_serve::Admitted admitted;
  {
    // The lock lasts only for this block; the admission result is copied out and handled after its
    // release.
    auto works = ops_serve::lock_ops(*ops_works);
    admitted = works->on_peer_online(peer, tick);
  }
  switch (admitted.admit) {
    case ops_serve::Admit::Malformed:
      // The id comes from the relay server: a bad one is reported and
      // dropped, so that it can't end the session it arrived in.
      outputs.push_back(event_output(
          event::MessageRefused{peer, fmt::format("服务端报的上线设备 id 形态不合规范:{}", peer)}));
      return {};
    case ops_serve::Admit::Collapsed:
      return fail("内部错:发加速券回了 Collapsed");
    case ops_serve::Admit::Overload:
      // Overload adds a notice but doesn't end the call: a wake that was granted is still passed
      // on below.
      outputs.push_back(ops_notice(peer, true));
      break;
    case ops_serve::Admit::Ok:
      break;
  }
  if (admitted.wake) outputs.push_back(output::ServeOps{peer, Route::Relay});
  return {};
}

Result<Outputs> Engine::on_lan_link_up(db::Connection& conn, const std::string& peer,
                                       uint64_t generation) {
  // Made before any state changes, so if it fails the leg isn't marked up and no pull is dropped.
  // The image wants still come ahead of the Hello in the output.
  QV_ASSIGN(Outputs hello, make_hello(conn, peer, Route::Lan));
  Outputs outputs = rewant(mark_route_up(peer, Route::Lan, generation));
  outputs.insert(outputs.end(), std::make_move_iterator(hello.begin()),
                 std::make_move_iterator(hello.end()));
  return outputs;
}

Outputs Engine::on_lan_link_down(const std::string& peer, uint64_t generation) {
  auto ids = invalidate_pulls([&](const std::string&, const Pull& pull) {
    return pull.peer == peer && pull.route == Route::Lan && pull.generation == generation;
  });
  // A down report of an older link never takes down a newer one.
  if (route_up_generation(peer, Route::Lan) == generation) route_down(peer, Route::Lan);
  return rewant(ids);
}

// No generation is given, so pulls of any LAN link to this peer are dropped and the leg goes down
// whichever link brought it up.
Outputs Engine::on_lan_leg_missing(const std::string& peer) {
  auto ids = invalidate_pulls([&](const std::string&, const Pull& pull) {
    return pull.peer == peer && pull.route == Route::Lan;
  });
  route_down(peer, Route::Lan);
  return rewant(ids);
}

// True only while the LAN is the peer's sole live leg; once its relay leg is up, this turns false.
bool Engine::lan_backfill(const std::string& peer) const {
  return route_up_generation(peer, Route::Lan).has_value() &&
         !route_up_generation(peer, Route::Relay).has_value();
}

std::vector<std::string> Engine::lan_backfill_peers() const {
  std::vector<std::string> peers;
  for (const auto& entry : routes) {
    const auto& [peer, route] = entry.first;
    if (route == Route::Lan && entry.second.up && lan_backfill(peer)) peers.push_back(peer);
  }
  // routes is ordered by (peer, route), so each peer appears once, ascending.
  return peers;
}

}  // namespace quorvel::sync::engine
