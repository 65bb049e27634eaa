/*
 * Encodes and decodes the record kept for a peer, and decides what a new advertisement does to it.
 * merge_peer_ad changes neither of its inputs: it returns a verdict and, for KeyConflict and
 * Store, the complete record to be stored. The codec shares one table of key names between writer
 * and reader and leaves the nested listener to the functions LanAd uses.
 */
#include "sync/lan/lan_peer_ad.h"

#include <sodium.h>

#include <array>
#include <string_view>

#include "cbor/writer.h"
#include "sync/wire/record_reader.h"

namespace quorvel::sync::lan {
namespace {

enum PeerAdField : size_t { kPeerPubkey, kKeyConflict, kPeerAdSeq, kPeerListen, kReceivedAt };
constexpr std::array<std::string_view, 5> kPeerAdFields = {"pubkey", "key_conflict", "ad_seq",
                                                           "listen", "received_at"};

constexpr size_t kMaxAddrs = 8;
constexpr size_t kMaxAddrBytes = 45;

// The key must already hold 32 bytes: libsodium gets only a pointer and reads that many.
// merge_peer_ad therefore checks the size first.
bool is_ed25519_point(const std::vector<uint8_t>& key) {
  // sodium_init is idempotent; the check needs none of its state but the
  // library asks for it before any call.
  static const bool ready = sodium_init() >= 0;
  // ready is set once per process, so after a failed sodium_init every key counts as invalid.
  return ready && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// The record stays empty, so the caller has nothing to store, and the store kind is a mere filler.
AdMerge ignored(std::string_view text) {
  return AdMerge{AdMerge::Kind::Ignore, text, std::nullopt, AdMerge::StoreKind::New};
}

AdMerge rejected(std::string_view text) {
  return AdMerge{AdMerge::Kind::Reject, text, std::nullopt, AdMerge::StoreKind::New};
}

}  // namespace

void write_lan_peer_ad(const LanPeerAd& ad, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kPeerAdFields.size());
  cbor::write_text(out, kPeerAdFields[kPeerPubkey]);
  cbor::write_bytes(out, ad.pubkey);
  cbor::write_text(out, kPeerAdFields[kKeyConflict]);
  cbor::write_bool(out, ad.key_conflict);
  cbor::write_text(out, kPeerAdFields[kPeerAdSeq]);
  cbor::write_unsigned(out, ad.ad_seq);
  cbor::write_text(out, kPeerAdFields[kPeerListen]);
  if (ad.listen) {
    write_lan_listen(*ad.listen, out);
  } else {
    cbor::write_null(out);
  }
  cbor::write_text(out, kPeerAdFields[kReceivedAt]);
  cbor::write_unsigned(out, ad.received_at);
}

cbor::Decoded<LanPeerAd> read_lan_peer_ad(cbor::Reader& reader) {
  LanPeerAd ad;
  const wire::RecordShape shape{.fields = kPeerAdFields,
                                .optional_fields = (1u << kKeyConflict) | (1u << kPeerListen)};
  CBOR_TRY(wire::read_record(reader, shape, [&](size_t field) -> cbor::Checked {
    switch (field) {
      case kPeerPubkey: {
        CBOR_ASSIGN(ad.pubkey, wire::read_byte_field(reader));
        return {};
      }
      case kKeyConflict: {
        CBOR_ASSIGN(ad.key_conflict, reader.read_bool(cbor::Tags::Skip));
        return {};
      }
      case kPeerAdSeq: {
        CBOR_ASSIGN(ad.ad_seq, wire::read_uint64_field(reader));
        return {};
      }
      case kPeerListen: {
        CBOR_ASSIGN(bool present, wire::read_presence(reader, /*undefined_too=*/true));
        if (present) {
          CBOR_ASSIGN(ad.listen, read_lan_listen(reader));
        }
        return {};
      }
      default: {
        CBOR_ASSIGN(ad.received_at, wire::read_uint64_field(reader));
        return {};
      }
    }
  }));
  return ad;
}

AdMerge merge_peer_ad(const std::optional<LanPeerAd>& stored, const LanAd& ad, bool via_lan,
                      uint64_t now_ms) {
  using Kind = AdMerge::Kind;
  if (via_lan) return ignored("LAN 来路的 lan 字段整体忽略(§2 单一权威路)");
  // Tested before the key is looked at, so even an advertisement with the original key no longer
  // changes a flagged record.
  if (stored && stored->key_conflict) {
    return ignored("该对端已因同 id 异钥禁用(粘滞,换 id 或纪元才解)");
  }
  if (ad.pubkey.size() != 32) return rejected("通告公钥长度不是 32B");
  if (!is_ed25519_point(ad.pubkey)) return rejected("通告公钥不是合法 Ed25519 曲线点");
  // Decided before the listener and sequence checks, so a differing valid key sets the flag even
  // when its ad_seq is old or its port is 0.
  if (stored && stored->pubkey != ad.pubkey) {
    // Works on a copy of the stored record: the old key, ad_seq, listener and received_at stay,
    // and the differing key is not kept.
    LanPeerAd conflicted = *stored;
    conflicted.key_conflict = true;
    return AdMerge{Kind::KeyConflict, {}, std::move(conflicted), AdMerge::StoreKind::New};
  }
  if (ad.listen) {
    if (ad.listen->addrs.size() > kMaxAddrs) return rejected("通告地址条数超上限");
    for (const std::string& addr : ad.listen->addrs) {
      if (addr.size() > kMaxAddrBytes) return rejected("通告地址文本超上限");
    }
    if (ad.listen->port == 0) return rejected("通告端口为 0");
  }
  // An equal number is not new: with 7 stored, 7 is ignored and 8 goes on. Without a stored record
  // any number passes, 0 included.
  if (stored && stored->ad_seq >= ad.ad_seq) {
    return ignored("通告序号不新(旧 Hello 重放/重复投递)");
  }
  // A stored flag has returned above, so false loses nothing. The listener is replaced whole: an
  // advertisement without one clears the stored one.
  return {Kind::Store, {}, LanPeerAd{ad.pubkey, false, ad.ad_seq, ad.listen, now_ms},
          stored ? AdMerge::StoreKind::Replace : AdMerge::StoreKind::New};
}

}  // namespace quorvel::sync::lan
