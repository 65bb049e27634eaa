// LanPeerAd: what this device remembers of one peer's LAN advertisement,
// kept in the space database (transport/common/peer_ads.h); and merge_peer_ad, the
// rule that decides what a newly received advertisement does to it. Plain
// value types and pure functions; safe on any thread.
//
// Stored on disk, so never change the form: a definite map of five entries
// in this order, "pubkey" (a byte string), "key_conflict" (false or true),
// "ad_seq" (an unsigned integer), "listen" (null or the LanListen map),
// "received_at" (an unsigned integer). The reader follows the LanAd
// reader's rules; "key_conflict" missing reads as false, "listen" missing,
// null or undefined as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/decoded.h"
#include "cbor/reader.h"
#include "sync/lan/lan_ad.h"

namespace quorvel::sync::lan {

struct LanPeerAd {
  std::vector<uint8_t> pubkey;  // the peer's verify key
  bool key_conflict = false;    // the peer once advertised another key; sticky
  uint64_t ad_seq = 0;          // the sequence number of the advertisement kept
  std::optional<LanListen> listen;
  uint64_t received_at = 0;  // wall clock, ms since the Unix epoch, when it was kept

  bool operator==(const LanPeerAd&) const = default;
};

void write_lan_peer_ad(const LanPeerAd& ad, std::vector<uint8_t>& out);
cbor::Decoded<LanPeerAd> read_lan_peer_ad(cbor::Reader& reader);

// What merge_peer_ad decided.
struct AdMerge {
  enum class Kind { Ignore, Reject, KeyConflict, Store };
  enum class StoreKind { New, Replace };

  Kind kind = Kind::Ignore;
  std::string_view text;     // Ignore and Reject: why
  std::optional<LanPeerAd> record;  // KeyConflict and Store: what to store
  StoreKind store_kind = StoreKind::New;
};

// The rules in their order, the first that applies deciding: an
// advertisement that came over a LAN link, or from a peer already disabled
// for a key conflict, is ignored; a key that is not a 32-byte Ed25519 point
// is rejected; another key than the stored one sets the stored record's
// key_conflict; a listener of more than 8 addresses, an address over 45
// bytes or port 0 is rejected; a sequence number not above the stored one
// is ignored; otherwise it is stored with received_at = now_ms.
AdMerge merge_peer_ad(const std::optional<LanPeerAd>& stored, const LanAd& ad, bool via_lan,
                      uint64_t now_ms);

}  // namespace quorvel::sync::lan
