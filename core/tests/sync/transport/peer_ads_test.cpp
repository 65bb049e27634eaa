// The LAN advertisement rows of sync_meta on a real space database: peer
// rows read and written, damaged rows refused unchanged, the sequence
// bumped without wrapping, and the rows dropped when their owner changes.
#include "sync/transport/common/peer_ads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_keys.h"
#include "support/test_space.h"

namespace quorvel::sync::transport {
namespace {

using testing::must;
using testing::must_ok;
using testing::snapshot;
using testing::TestSpace;

// Only the sequence and the conflict flag vary. All else is fixed, so comparing two records tells
// which write a row came from.
lan::LanPeerAd peer_ad(uint64_t seq, bool conflict = false) {
  return lan::LanPeerAd{std::vector<uint8_t>(32, 7), conflict, seq, lan::LanListen{4242, {"10.0.0.2"}}, 99};
}

TEST(PeerAdRows, WriteReadCountAndListInKeyOrder) {
  TestSpace space;
  // A missing row is an empty value, not an error.
  EXPECT_EQ(must(read_peer_ad(space.conn, "B")), std::nullopt);
  EXPECT_TRUE(must(disabled_lan_peers(space.conn)).empty());
  // Written as C, A, B so that the sorted list below cannot come from the order of writing. The
  // second write of B replaces the first: the count stays 3 and sequence 4 is read back.
  must_ok(write_peer_ad(space.conn, "C", peer_ad(1)));
  must_ok(write_peer_ad(space.conn, "A", peer_ad(2, true)));
  must_ok(write_peer_ad(space.conn, "B", peer_ad(3)));
  must_ok(write_peer_ad(space.conn, "B", peer_ad(4)));
  // A key of another form is no peer row ("_" is no wildcard here).
  must_ok(meta_put(space.conn, "lanXpeer:Z", "00"));

  EXPECT_EQ(*must(read_peer_ad(space.conn, "B")), peer_ad(4));
  EXPECT_EQ(must(count_peer_ads(space.conn)), 3);
  const auto all = must(read_all_peer_ads(space.conn));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "A");
  EXPECT_EQ(all[1].first, "B");
  EXPECT_EQ(all[2].first, "C");
  // Only A was written with the conflict flag set, and that flag is what puts a peer in this list.
  EXPECT_EQ(must(disabled_lan_peers(space.conn)), std::vector<std::string>{"A"});
  // Stored as lower-case hex of the record.
  EXPECT_EQ(must(meta_get(space.conn, "lan_peer:C"))->substr(0, 4), "a566");
}

TEST(PeerAdRows, DamagedRowsGiveTheirTextsAndStayAsTheyAre) {
  std::vector<uint8_t> record;
  lan::write_lan_peer_ad(peer_ad(1), record);
  std::string upper;
  for (uint8_t b : record) upper += fmt::format("{:02X}", b);
  struct Case {
    const char* what;
    std::string stored;
    // The checks below know three forms: an empty string for a row that reads, a null for a record
    // that does not decode, where only the start of the text is compared, and otherwise the exact
    // text.
    const char* error;  // nullptr: reads
  };
  // The hex error counts characters, not bytes: the two Chinese characters take six bytes in UTF-8
  // but are reported as 2.
  const Case cases[] = {
      {"three hex digits", "a56", "P 的局域网通告缓存不是 hex:不是偶数长度的 hex:3 字符"},
      {"a digit that is not hex", "zz", "P 的局域网通告缓存不是 hex:不是偶数长度的 hex:2 字符"},
      {"length counted in characters", "青札", "P 的局域网通告缓存不是 hex:不是偶数长度的 hex:2 字符"},
      {"not a record", "00", nullptr},
      {"a record and a byte more", upper + "00", "P 的局域网通告缓存有尾随字节"},
      {"upper-case hex", upper, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    must_ok(meta_put(space.conn, "lan_peer:P", c.stored));
    const auto before = snapshot(space.conn);
    const auto read = read_peer_ad(space.conn, "P");
    const auto all = read_all_peer_ads(space.conn);
    const auto disabled = disabled_lan_peers(space.conn);
    // The null test must come first, because a string_view must not be built from a null pointer.
    if (c.error != nullptr && std::string_view(c.error).empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(**read, peer_ad(1));
      EXPECT_TRUE(all.ok());
    } else {
      ASSERT_FALSE(read.ok());
      if (c.error != nullptr) {
        EXPECT_EQ(read.error().message, c.error);
      } else {
        EXPECT_TRUE(read.error().message.starts_with("P 的局域网通告缓存无法解码:")) << read.error().message;
      }
      // One damaged row fails the whole list.
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().message, read.error().message);
      EXPECT_FALSE(disabled.ok());
    }
    // Reading repairs nothing: a damaged row is not deleted, and the upper-case row that reads is
    // not rewritten in lower case.
    EXPECT_EQ(snapshot(space.conn), before);
  }
}

TEST(AdSeqRow, BumpsFromOneAndNeverWraps) {
  TestSpace space;
  // Without a row the count starts at 1. The value returned is the one stored, so the next call
  // gives 2.
  EXPECT_EQ(must(bump_ad_seq(space.conn)), 1u);
  EXPECT_EQ(*must(meta_get(space.conn, "lan_ad_seq")), "1");
  EXPECT_EQ(must(bump_ad_seq(space.conn)), 2u);

  // The first value is 2^64 - 1, where one more would wrap to 0. "007" is refused although it is a
  // number, since only the form without leading zeros is accepted.
  const std::pair<const char*, const char*> refused[] = {
      {"18446744073709551615", "lan_ad_seq 已到 u64::MAX:本设备局域网通告停用(绝不回绕)"},
      {"007", "lan_ad_seq 有前导零(非规范形):\"007\""},
      {"x", "lan_ad_seq 不是十进制无符号整数:\"x\""},
  };
  for (const auto& [stored, error] : refused) {
    SCOPED_TRACE(stored);
    must_ok(meta_put(space.conn, "lan_ad_seq", stored));
    EXPECT_EQ(bump_ad_seq(space.conn).error().message, error);
    // A refused bump leaves the stored text as it was, so the next call meets the same error and
    // does not start again from 1.
    EXPECT_EQ(*must(meta_get(space.conn, "lan_ad_seq")), stored);
  }
}

TEST(AdOwnerRow, ReconcileDropsTheRowsOfAnotherIdentityOnly) {
  TestSpace space;
  SyncConfig config;
  config.account_id = "01HACC0000000000000000000A";
  config.device_id = "01HDEV0000000000000000000D";
  must_ok(write_peer_ad(space.conn, "P", peer_ad(1)));
  must_ok(meta_put(space.conn, "lan_ad_seq", "5"));

  // No owner yet: the rows go and the owner is recorded.
  must_ok(reconcile_lan_ad_owner(space.conn, config));
  EXPECT_EQ(must(count_peer_ads(space.conn)), 0);
  EXPECT_EQ(must(meta_get(space.conn, "lan_ad_seq")), std::nullopt);
  // The owner is the account id and the device id joined by a slash, so a change in either gives
  // another owner.
  EXPECT_EQ(*must(meta_get(space.conn, "lan_ad_owner")), config.account_id + "/" + config.device_id);

  // The same identity changes nothing.
  must_ok(write_peer_ad(space.conn, "P", peer_ad(1)));
  must_ok(meta_put(space.conn, "lan_ad_seq", "5"));
  const auto before = snapshot(space.conn);
  must_ok(reconcile_lan_ad_owner(space.conn, config));
  EXPECT_EQ(snapshot(space.conn), before);

  // Another device id drops them again.
  config.device_id = "01HDEV0000000000000000000E";
  must_ok(reconcile_lan_ad_owner(space.conn, config));
  EXPECT_EQ(must(count_peer_ads(space.conn)), 0);
  EXPECT_EQ(must(meta_get(space.conn, "lan_ad_seq")), std::nullopt);
  EXPECT_EQ(*must(meta_get(space.conn, "lan_ad_owner")), config.account_id + "/" + config.device_id);
}

}  // namespace
}  // namespace quorvel::sync::transport
