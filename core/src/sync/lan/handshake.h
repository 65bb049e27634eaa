// The two halves of the LAN link handshake as pure state objects. The
// dialer sends Intro; the listener, once the admission table has resolved
// the Intro's space, answers Accept; the dialer finishes with Confirm. Both
// sides show they hold the account key (MAC and sealing) and sign the
// transcript with their device keys, and both end with the same link id.
//
// No I/O, no waiting: sockets, framing on the stream, time limits and the
// hand-over of the link are the drivers'. Each object takes exactly one
// further message and is finished after it, whatever the outcome.
//
// Thread safety: a LanDialer or LanListener is a plain value owned by one
// task; LanListener::accept mutates the space's DupCache, which the
// admission table only hands out under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/or_error.h"
#include "sync/lan/handshake_bytes.h"
#include "sync/lan/intro_check.h"
#include "sync/lan/lan_error.h"
#include "sync/lan/lan_wire.h"
#include "sync/crypto/secret_key.h"

namespace quorvel::sync::lan {

// What a finished handshake yields on each side.
struct PeerLink {
  std::string peer_device_id;
  Bytes32 link_id{};
  bool operator==(const PeerLink&) const = default;
};

struct LanDialer {
  struct Started;
  // Draws nonce_d and builds the Intro to send. Cannot fail.
  static Started start(std::string_view account_id, std::span<const uint8_t, 32> k_acc,
                       std::span<const uint8_t, 32> device_key, std::string_view device_id,
                       std::string_view peer_device_id, std::span<const uint8_t, 32> peer_key);

  // Takes the listener's reply: the Confirm to send and the link, or why
  // not. Finishes the dialer either way.
  OrError<std::pair<LanWire, PeerLink>, LanError> on_accept(const LanWire& wire);

  std::string account_id;
  std::string device_id;
  std::string peer_device_id;
  crypto::SecretKey32 k_acc;
  crypto::SecretKey32 device_key;
  Bytes32 peer_key{};
  Bytes32 nonce_d{};
  bool finished = false;
};

struct LanDialer::Started {
  LanDialer dialer;
  LanWire intro;
};

struct LanListener {
  struct Accepted;
  // Checks the resolved Intro (own id, MAC, duplicate cache, known key, no
  // live link, in this order) and builds the Accept to send. A failure
  // makes no listener; the cache entry, once registered, stays.
  static OrError<Accepted, LanError> accept(const ResolvedIntro& resolved,
                                            std::optional<Bytes32> peer_key, bool peer_has_link,
                                            DupCache& dup_cache, uint64_t now_ms);

  // Takes the dialer's Confirm: the link, or why not. Finishes the
  // listener either way.
  OrError<PeerLink, LanError> on_confirm(const LanWire& wire);

  std::string account_id;
  std::string device_id;
  std::string peer_device_id;
  std::optional<std::vector<uint8_t>> transcript;  // taken by on_confirm
  Bytes32 nonce_l{};
  crypto::SecretKey32 k_acc;
  Bytes32 peer_key{};
};

struct LanListener::Accepted {
  LanListener listener;
  LanWire accept;
};

}  // namespace quorvel::sync::lan
