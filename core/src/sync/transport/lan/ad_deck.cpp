/*
 * Works out which LAN advertisement to send, which received ones to store, and when a Hello is
 * owed in return. The session's face remembers what was already advertised, answered, warned about
 * or toasted, while peers' records live in the database. Each method gathers its outcome in locals
 * under the database lock and updates the face and status after releasing it. Hellos are returned
 * as outputs, so nothing is sent from here.
 */
#include "sync/transport/lan/ad_deck.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/bug.h"
#include "clock/clock.h"
#include "sync/lan/lan_peer_ad.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/common/peer_ads.h"

namespace quorvel::sync::transport::ad_deck {

namespace {

using lan::AdMerge;

// What absorbing one advertisement stored, for the steps after the lock.
enum class Stored { Nothing, NewOrUpdate, KeyConflict };

// Appends by moving the elements, so `from` keeps only moved-from entries and must not be
// dispatched afterwards.
void take_outputs(engine::Outputs& into, engine::Outputs& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()),
              std::make_move_iterator(from.end()));
}

}  // namespace

std::optional<lan::LanAd> AdDeck::local_lan_ad() {
  if (face.ads_off || !face.lan_on) return std::nullopt;
  const std::optional<lan::LanListen> listen = slot.own_listen;
  uint64_t seq = 0;
  // Not listening is compared like any other state: two absent listeners match and reuse the
  // number. Only the last listener is remembered, so going from A to B and back to A takes a new
  // number each time.
  if (face.advertised && face.advertised->second == listen) {
    seq = face.advertised->first;
  } else {
    // Declared outside the lock's block so that the error can be reported once the mutex is free.
    Result<uint64_t> bumped = uint64_t{0};
    {
      std::lock_guard lock(db->mutex);
      bumped = bump_ad_seq(db->value);
    }
    if (!bumped) {
      // Latched for the session: later calls return at the first check without touching the
      // database.
      face.ads_off = true;
      set_status(status, events, [&](SyncStatus& s) { s.lan_warning = bumped.error().message; });
      return std::nullopt;
    }
    seq = *bumped;
    face.advertised.emplace(seq, listen);
  }
  const std::array<unsigned char, 32> key = pubkey_of(cfg.device_key.view());
  return lan::LanAd{std::vector<uint8_t>(key.begin(), key.end()), seq, listen};
}

engine::Outputs AdDeck::absorb_lan_ad(const std::string& peer, const lan::LanAd& ad, bool via_lan,
                                      bool to_me) {
  engine::Outputs result;
  if (!face.lan_on || peer == cfg.device_id) return result;
  // A device the roster leaves out may hold no LAN link, and the relay
  // refuses a Send to a device that left the account as "unknown_device",
  // which ends this session: it is sent no Hello.
  const bool allowed = slot.gate_allows(peer);
  // Only a Hello addressed to this device over the relay is answered, and once per peer; answering
  // broadcasts or repeats could keep two devices replying to each other.
  const bool answer = to_me && !via_lan && allowed && !face.answered_peers.contains(peer);
  std::optional<std::string> problem;
  Stored stored = Stored::Nothing;
  {
    if (!slot.engine) raise_bug("feed 已过 booting 闸");
    engine::Engine& running = slot.engine->engine;
    std::lock_guard lock(db->mutex);
    db::Connection& conn = db->value;
    // The reception time comes first: a clock before 1970 leaves the
    // stored record as it is.
    Result<uint64_t> now_ms = clock::wall_now_ms();
    Result<std::optional<lan::LanPeerAd>> kept = std::optional<lan::LanPeerAd>();
    if (now_ms) kept = read_peer_ad(conn, peer);
    if (!now_ms) {
      problem = now_ms.error().message;
    } else if (!kept) {
      problem = kept.error().message;
    } else {
      AdMerge merged = lan::merge_peer_ad(*kept, ad, via_lan, *now_ms);
      // Only a plain Store with no earlier record counts as first contact; a key conflict never
      // does, so it skips the count below.
      const bool first_time = merged.kind == AdMerge::Kind::Store && !kept->has_value();
      if (merged.kind == AdMerge::Kind::Ignore) {
        // An advertisement that changes nothing in the store can still be owed an answer.
        if (answer) {
          Result<engine::Outputs> hello = running.make_hello(conn, peer, engine::Route::Relay);
          if (hello) {
            take_outputs(result, *hello);
          } else {
            problem = hello.error().message;
          }
        }
      } else if (merged.kind == AdMerge::Kind::Reject) {
        problem = fmt::format("局域网通告不合法:{}", merged.text);
      } else {
        // The limit applies to new peers only: with 64 stored, a 65th is refused, while an update
        // from one of the 64 still goes through.
        if (first_time) {
          Result<int64_t> count = count_peer_ads(conn);
          if (!count) {
            problem = count.error().message;
          } else if (*count >= kMaxPeerAds) {
            problem = fmt::format("局域网通告缓存已满({} 条):新对端的直连不可用,中转同步照常",
                                  kMaxPeerAds);
          }
        }
        // Held apart from `result` until the record is written. If the write fails the Hello is
        // dropped too, and the peer's next advertisement starts over.
        engine::Outputs hello_outputs;
        if (!problem && ((first_time && allowed) || answer)) {
          Result<engine::Outputs> hello = running.make_hello(conn, peer, engine::Route::Relay);
          if (hello) {
            hello_outputs = std::move(*hello);
          } else {
            problem = hello.error().message;
          }
        }
        if (!problem) {
          if (Status written = write_peer_ad(conn, peer, *merged.record); !written) {
            problem = written.error().message;
          } else {
            take_outputs(result, hello_outputs);
            stored = merged.kind == AdMerge::Kind::KeyConflict ? Stored::KeyConflict
                                                               : Stored::NewOrUpdate;
          }
        }
      }
    }
  }
  // Marked only when a Hello was really produced, so a failed attempt leaves the peer eligible for
  // an answer later.
  if (answer && !result.empty()) face.answered_peers.insert(peer);
  if (problem) {
    // insert().second is true only for the peer's first problem this session; later ones, even
    // different ones, are not shown.
    if (face.warned_peers.insert(peer).second) {
      set_status(status, events,
                 [&](SyncStatus& s) { s.lan_warning = fmt::format("{}:{}", peer, *problem); });
    }
  } else if (stored == Stored::NewOrUpdate) {
    if (slot.dialer) slot.dialer->kick_peer(peer);
  } else if (stored == Stored::KeyConflict) {
    if (face.conflict_toasted.insert(peer).second) {
      toast(fmt::format("设备 {} 的局域网身份钥与首次记下的不一致,已停用与它的直连(需人工核查)",
                        peer));
    }
    set_status(status, events, [&](SyncStatus& s) {
      // Keeps lan_disabled sorted and free of duplicates; the binary search relies on that order.
      auto at = std::lower_bound(s.lan_disabled.begin(), s.lan_disabled.end(), peer);
      if (at == s.lan_disabled.end() || *at != peer) s.lan_disabled.insert(at, peer);
    });
  }
  return result;
}

engine::Outputs AdDeck::lan_hello_if_key_missing(const std::string& peer) {
  engine::Outputs result;
  if (!face.lan_on || face.key_hello_sent.contains(peer) || !slot.engine ||
      !slot.gate_allows(peer)) {
    return result;
  }
  std::optional<std::string> problem;
  {
    std::lock_guard lock(db->mutex);
    Result<std::optional<lan::LanPeerAd>> kept = read_peer_ad(db->value, peer);
    if (!kept) {
      problem = kept.error().message;
    } else if (!kept->has_value()) {
      Result<engine::Outputs> hello =
          slot.engine->engine.make_hello(db->value, peer, engine::Route::Relay);
      if (hello) {
        result = std::move(*hello);
      } else {
        problem = hello.error().message;
      }
    }
  }
  if (problem) {
    // Not remembered as sent: the peer's next online report tries again.
    if (face.warned_peers.insert(peer).second) {
      set_status(status, events,
                 [&](SyncStatus& s) { s.lan_warning = fmt::format("{}:{}", peer, *problem); });
    }
    return {};
  }
  // An empty result is not remembered, so the next online report checks the store again.
  if (!result.empty()) face.key_hello_sent.insert(peer);
  return result;
}

void AdDeck::toast(std::string text) const {
  events.send(SyncEvent{SyncEvent::Toast{std::move(text)}});
}

}  // namespace quorvel::sync::transport::ad_deck
