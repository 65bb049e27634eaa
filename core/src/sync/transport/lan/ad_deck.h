// AdDeck: the LAN advertisement work of one server session. It builds this
// device's advertisement for every relay Hello (keeping its sequence
// number while the listener stays the same), absorbs the advertisements
// that peers' relay Hellos carry into the space database, answers a Hello
// addressed to this device with this device's own, nudges the dialer
// towards a peer newly learnt, and asks a peer that comes online for its
// advertisement when none is stored.
//
// A view built for each use from a Deck whose relay session is up
// (Deck::ads): it keeps nothing of its own; what it changes is the
// session's AdFace, the stored "lan_peer:" rows and "lan_ad_seq", the
// status record and the dialer's back-off.
//
// Thread safety: runs on the runtime's task only. The database lock is held
// for one advertisement's read, merge, count, Hello and write, and released
// before any status change, toast or dialer call.
#pragma once

#include <optional>
#include <string>

#include "spaces/shared_handle.h"
#include "sync/engine/output.h"
#include "sync/lan/lan_ad.h"
#include "sync/transport/lan/ad_face.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/set_status.h"

namespace quorvel::sync::transport {

struct EngineSlot;

namespace ad_deck {

// At most this many peer advertisements are stored.
inline constexpr int64_t kMaxPeerAds = 64;

struct AdDeck {
  const spaces::SharedConnection& db;
  const SharedStatus& status;
  const EventSender& events;
  const SyncConfig& cfg;
  EngineSlot& slot;
  AdFace& face;

  // This device's advertisement for the next relay Hello, or none (LAN off
  // for the session, or the sequence number could not be advanced: then
  // lan_warning says why and the session advertises nothing more).
  std::optional<lan::LanAd> local_lan_ad();

  // Takes the advertisement `ad` that `peer`'s Hello carried (`via_lan`:
  // it came over a LAN link; `to_me`: it was addressed to this device, not
  // to "*"). Gives this device's Hello for the peer when one is owed, for
  // the caller to dispatch. Problems go to lan_warning, once per peer per
  // session; a key conflict is toasted once and listed in lan_disabled.
  // Needs an installed engine.
  engine::Outputs absorb_lan_ad(const std::string& peer, const lan::LanAd& ad, bool via_lan,
                                bool to_me);

  // The server reports `peer` online: this device's Hello for it when no
  // advertisement of it is stored, so that its answer brings one. Sent once
  // per session; a failure is retried at the next report.
  engine::Outputs lan_hello_if_key_missing(const std::string& peer);

  // Shows `text` as a toast; dropped when nobody listens any more.
  void toast(std::string text) const;
};

}  // namespace ad_deck
}  // namespace quorvel::sync::transport
