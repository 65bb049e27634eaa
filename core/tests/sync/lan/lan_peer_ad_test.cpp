// Peer advertisements: the merge rule in its order, the stored record's
// reader, and the sequence number's text form.
#include "sync/lan/lan_peer_ad.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_keys.h"
#include "sync/engine/cbor_bytes.h"
#include "sync/lan/ad_seq.h"
#include "sync/transport/common/device_pubkey.h"

namespace quorvel::sync::lan {
namespace {

using namespace testing::cbor_bytes;
using Kind = AdMerge::Kind;

// Derives a real public key, because merge_peer_ad refuses bytes that are not a curve point.
// Different seeds stand for different devices' keys.
Bytes pub(unsigned char seed) {
  const auto key = transport::pubkey_of(testing::key_of(seed));
  return Bytes(key.begin(), key.end());
}

// The defaults pass the merge rules, so a case overrides just the part it is about.
LanAd ad(uint64_t seq, Bytes key = pub(1), std::optional<LanListen> listen = LanListen{4242, {"192.168.1.20"}}) {
  return LanAd{std::move(key), seq, std::move(listen)};
}

// Shares its key with the default ad, but has another listener and arrival time. A result
// therefore shows whether its values came from the old record or from the new advertisement.
LanPeerAd stored(uint64_t seq, bool conflict = false) {
  return LanPeerAd{pub(1), conflict, seq, LanListen{1, {"10.0.0.1"}}, 50};
}

TEST(MergePeerAd, RulesApplyInTheirOrder) {
  // 45 bytes is the longest address text accepted. A row of ones is enough, since the merge looks
  // at the length and not at whether it is an address.
  const std::string addr45(45, '1');
  struct Case {
    const char* what;
    std::optional<LanPeerAd> stored;
    LanAd ad;
    bool via_lan;
    Kind kind;
    const char* text;
  };
  // Several cases break more than one rule or would otherwise pass, which fixes the order. A LAN
  // link is ignored even for a valid ad, the conflict flag outranks a matching key with a newer
  // sequence, and a changed key is a conflict although port 0 alone would be a rejection. The
  // limits are tried on both sides: eight addresses against nine, 45 bytes against 46.
  const Case cases[] = {
      {"over a LAN link, though valid", std::nullopt, ad(1), true, Kind::Ignore,
       "LAN 来路的 lan 字段整体忽略(§2 单一权威路)"},
      {"from a peer disabled for a key conflict, even with the old key", stored(1, true), ad(9), false,
       Kind::Ignore, "该对端已因同 id 异钥禁用(粘滞,换 id 或纪元才解)"},
      {"a key of 31 bytes", std::nullopt, ad(1, Bytes(31, 1)), false, Kind::Reject, "通告公钥长度不是 32B"},
      {"a key that is no point", std::nullopt, ad(1, Bytes(32, 0xFF)), false, Kind::Reject,
       "通告公钥不是合法 Ed25519 曲线点"},
      {"nine addresses", std::nullopt, ad(1, pub(1), LanListen{1, std::vector<std::string>(9, "10.0.0.1")}),
       false, Kind::Reject, "通告地址条数超上限"},
      {"an address of 46 bytes", std::nullopt, ad(1, pub(1), LanListen{1, {addr45 + "1"}}), false,
       Kind::Reject, "通告地址文本超上限"},
      {"port 0", std::nullopt, ad(1, pub(1), LanListen{0, {}}), false, Kind::Reject, "通告端口为 0"},
      {"the same sequence again", stored(7), ad(7), false, Kind::Ignore, "通告序号不新(旧 Hello 重放/重复投递)"},
      {"an older sequence", stored(7), ad(6), false, Kind::Ignore, "通告序号不新(旧 Hello 重放/重复投递)"},
      {"a new key wins over an invalid listener", stored(1), ad(9, pub(2), LanListen{0, {}}), false,
       Kind::KeyConflict, ""},
      {"eight addresses of 45 bytes", std::nullopt,
       ad(1, pub(1), LanListen{1, std::vector<std::string>(8, addr45)}), false, Kind::Store, ""},
      {"without a listener", std::nullopt, ad(1, pub(1), std::nullopt), false, Kind::Store, ""},
      {"a newer sequence", stored(7), ad(8), false, Kind::Store, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AdMerge merged = merge_peer_ad(c.stored, c.ad, c.via_lan, 1234);
    EXPECT_EQ(merged.kind, c.kind);
    EXPECT_EQ(merged.text, c.text);
    // With no record there is nothing for a caller to write back, so the stored one stays as it
    // was.
    if (c.kind == Kind::Ignore || c.kind == Kind::Reject) {
      EXPECT_FALSE(merged.record);
    }
  }
}

TEST(MergePeerAd, StoreAndConflictCarryTheirRecords) {
  const AdMerge fresh = merge_peer_ad(std::nullopt, ad(1), false, 99);
  ASSERT_EQ(fresh.kind, Kind::Store);
  EXPECT_EQ(fresh.store_kind, AdMerge::StoreKind::New);
  // The arrival time is the one passed to the merge, 99, not something taken from the
  // advertisement.
  EXPECT_EQ(*fresh.record, (LanPeerAd{pub(1), false, 1, ad(1).listen, 99}));

  const AdMerge newer = merge_peer_ad(stored(7), ad(8), false, 2000);
  ASSERT_EQ(newer.kind, Kind::Store);
  // New and Replace differ by whether a record was stored before.
  EXPECT_EQ(newer.store_kind, AdMerge::StoreKind::Replace);
  EXPECT_EQ(newer.record->received_at, 2000u);
  EXPECT_EQ(newer.record->ad_seq, 8u);

  // The conflict keeps everything of the old record but the flag.
  const AdMerge conflict = merge_peer_ad(stored(7), ad(9, pub(2)), false, 2000);
  ASSERT_EQ(conflict.kind, Kind::KeyConflict);
  // Sequence 7, the old listener and arrival time 50 are expected to remain; the 9, the second key
  // and the time 2000 of the offending advertisement must not get in.
  LanPeerAd expected = stored(7);
  expected.key_conflict = true;
  EXPECT_EQ(*conflict.record, expected);
  // From then on even the old key is ignored.
  EXPECT_EQ(merge_peer_ad(*conflict.record, ad(10), false, 3000).kind, Kind::Ignore);
}

TEST(LanPeerAdReader, AcceptsAndRefusesByTheTable) {
  // The key has two bytes, which the merge would reject. The reader takes it, as length and curve
  // point are checked when an advertisement is merged and not when a record is read back.
  const LanPeerAd full{{1, 2}, true, 7, LanListen{9, {"10.0.0.1"}}, 5};
  Bytes written;
  write_lan_peer_ad(full, written);
  const Bytes key = text("pubkey") + byte_string({1, 2});
  const Bytes seq = text("ad_seq") + uint(7);
  const Bytes at = text("received_at") + uint(5);
  // What the reader fills in for absent entries: no conflict and no listener. The key, the
  // sequence and the arrival time have no such default, and a record without one of them is
  // refused.
  const LanPeerAd bare{{1, 2}, false, 7, std::nullopt, 5};
  struct Case {
    const char* what;
    Bytes input;
    std::optional<LanPeerAd> expected;
  };
  const Case cases[] = {
      {"as written", written, full},
      {"key_conflict and listen missing", map(3) + key + seq + at, bare},
      {"listen undefined", map(4) + key + seq + text("listen") + kUndefined + at, bare},
      {"received_at missing", map(2) + key + seq, std::nullopt},
      {"pubkey missing", map(2) + seq + at, std::nullopt},
      {"ad_seq twice", map(4) + key + seq + seq + at, std::nullopt},
      {"key_conflict as an integer", map(4) + key + text("key_conflict") + uint(1) + seq + at, std::nullopt},
      {"listen as a text", map(4) + key + seq + text("listen") + text("x") + at, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cbor::Reader reader(c.input);
    const auto read = read_lan_peer_ad(reader);
    // Must be an ASSERT: when an expected value is missing its record, going on would read from a
    // failed result.
    ASSERT_EQ(read.ok(), c.expected.has_value()) << hex(c.input);
    if (c.expected) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

TEST(AdSeqText, CanonicalDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
    const char* error;
  };
  // One number has one accepted text, so signs, blanks and leading zeros are refused while a
  // single 0 is fine. The largest accepted is 2^64 - 1; adding one to its last digit is already
  // out of range and gets its own message. A line break in the input appears escaped in the
  // message.
  const Case cases[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"00", std::nullopt, "lan_ad_seq 有前导零(非规范形):\"00\""},
      {"01", std::nullopt, "lan_ad_seq 有前导零(非规范形):\"01\""},
      {"+1", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"+1\""},
      {"-1", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"-1\""},
      {" 1", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\" 1\""},
      {"", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"\""},
      {"1\n", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"1\\n\""},
      {"18446744073709551616", std::nullopt, "lan_ad_seq 越界:\"18446744073709551616\""},
      {"99999999999999999999", std::nullopt, "lan_ad_seq 越界:\"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_ad_seq(c.text);
    ASSERT_EQ(parsed.ok(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*parsed, *c.value);
    } else {
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
  // The count stops at the largest value. Wrapping to 0 would not help, because merge_peer_ad
  // ignores a sequence that is not above the stored one.
  EXPECT_EQ(*next_ad_seq(0), 1u);
  EXPECT_EQ(next_ad_seq(UINT64_MAX).error().message,
            "lan_ad_seq 已到 u64::MAX:本设备局域网通告停用(绝不回绕)");
}

}  // namespace
}  // namespace quorvel::sync::lan
