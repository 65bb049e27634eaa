// AdFace: what one server session remembers of LAN advertisements, its own
// and its peers' (ad_deck.h does the work). The session makes a fresh face
// when it starts and drops it when it ends, so every problem report, toast
// and answer below happens at most once per peer per session.
//
// A plain record, owned by the session's RelaySession and touched only by
// the runtime's task.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "sync/lan/lan_ad.h"

namespace quorvel::sync::transport {

struct AdFace {
  // True when, just before the session, the run loop reconciled the stored
  // advertisements' owner and could read them all; false switches every
  // advertisement step off for the session.
  bool lan_on = false;
  // This device's sequence number could not be advanced: it advertises
  // nothing for the rest of the session.
  bool ads_off = false;
  // The last advertisement made: its sequence number and the listener it
  // named (absent when the device did not listen).
  std::optional<std::pair<uint64_t, std::optional<lan::LanListen>>> advertised;
  // Peers sent a Hello because no advertisement of theirs was stored.
  std::set<std::string, std::less<>> key_hello_sent;
  // Peers with a problem already shown in lan_warning.
  std::set<std::string, std::less<>> warned_peers;
  // Peers whose Hello to this device was already answered.
  std::set<std::string, std::less<>> answered_peers;
  // Peers whose key conflict was already toasted.
  std::set<std::string, std::less<>> conflict_toasted;
};

}  // namespace quorvel::sync::transport
