/*
 * Pins down the CBOR form of a LAN advertisement from both sides. The writer is compared byte by
 * byte with a form spelled out by hand, so a change in key order or number width shows up at once.
 * The reader gets a table of inputs, some from the writer and the others put together from small
 * CBOR pieces, and must return the expected advertisement or refuse. It is more lenient than the
 * writer is strict: other key orders, unknown keys and indefinite lengths are read as well.
 */
#include "sync/lan/lan_ad.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/engine/cbor_bytes.h"

namespace quorvel::sync::lan {
namespace {

using namespace testing::cbor_bytes;

Bytes encode(const LanAd& ad) {
  Bytes out;
  write_lan_ad(ad, out);
  return out;
}

// The port is above 255, so its encoding needs two bytes after the head.
const LanListen kListen{4242, {"192.168.1.20"}};

TEST(LanAdWriter, WritesThreeEntriesWithListenerOrNull) {
  // A3 opens a map of three entries. 66 heads a text of six bytes, which fits the three key names
  // alike, and 43 a byte string of three.
  const Bytes key_head = raw({0xA3, 0x66, 'p', 'u', 'b', 'k', 'e', 'y', 0x43, 1, 2, 3, 0x66, 'a', 'd',
                              '_', 's', 'e', 'q', 0x07, 0x66, 'l', 'i', 's', 't', 'e', 'n'});
  // Without a listener the entry stays and holds null (F6), so the map head is A3 in both forms.
  EXPECT_EQ(hex(encode(LanAd{{1, 2, 3}, 7, std::nullopt})), hex(key_head + raw({0xF6})));
  // 19 announces a 16-bit number, and 10 92 is 16 * 256 + 146 = 4242. 81 is an array of one, 6C a
  // text of twelve bytes.
  const Bytes listener = raw({0xA2, 0x64, 'p', 'o', 'r', 't', 0x19, 0x10, 0x92, 0x65, 'a', 'd', 'd',
                              'r', 's', 0x81, 0x6C}) +
                         Bytes{'1', '9', '2', '.', '1', '6', '8', '.', '1', '.', '2', '0'};
  EXPECT_EQ(hex(encode(LanAd{{1, 2, 3}, 7, kListen})), hex(key_head + listener));
}

// Takes both values already encoded, so a case can put a wrong type or an oversized number in
// their place.
Bytes listen_map(const Bytes& port, const Bytes& addrs) {
  return map(2) + text("port") + port + text("addrs") + addrs;
}

const Bytes kListenBytes = listen_map(uint(4242), array(1) + text("192.168.1.20"));

struct ReadCase {
  const char* name;
  Bytes input;
  std::optional<LanAd> expected;  // nullopt: refused
};

TEST(LanAdReader, AcceptsAndRefusesByTheTable) {
  const LanAd plain{{1, 2, 3}, 7, std::nullopt};
  const LanAd listening{{1, 2, 3}, 7, kListen};
  // Holds a key together with its value, as seq does. A case is then a map head plus entries, and
  // the number given to map must equal the entries that follow, or the input would be broken for
  // another reason than the one named.
  const Bytes pubkey = text("pubkey") + byte_string({1, 2, 3});
  const Bytes seq = text("ad_seq") + uint(7);
  // Some cases turn on the type alone: F9 47 00 is the half-precision float 7.0 and is refused
  // although its value would fit. Array elements must fit a byte and the port 16 bits. The key's
  // length and the address text are not judged here, so an empty key and the address "x" are read;
  // merge_peer_ad sets limits on these later.
  const ReadCase cases[] = {
      {"as written, with a listener", encode(listening), listening},
      {"as written, without one", encode(plain), plain},
      {"listen missing", map(2) + pubkey + seq, plain},
      {"keys in another order", map(3) + text("listen") + kListenBytes + seq + pubkey, listening},
      {"unknown key skipped", map(3) + text("x") + map(1) + text("y") + array(0) + pubkey + seq, plain},
      {"indefinite map", kIndefiniteMap + seq + pubkey + kBreak, plain},
      {"pubkey as an indefinite byte string",
       map(2) + text("pubkey") + kIndefiniteBytes + byte_string({1}) + byte_string({2, 3}) + kBreak + seq,
       plain},
      {"pubkey as an array of integers", map(2) + text("pubkey") + array(3) + uint(1) + uint(2) + uint(3) + seq,
       plain},
      {"pubkey array holding 256", map(2) + text("pubkey") + array(1) + uint(256) + seq, std::nullopt},
      {"pubkey of any length", map(2) + text("pubkey") + byte_string({}) + seq, LanAd{{}, 7, std::nullopt}},
      {"pubkey missing", map(1) + seq, std::nullopt},
      {"ad_seq missing", map(1) + pubkey, std::nullopt},
      {"pubkey twice", map(3) + pubkey + pubkey + seq, std::nullopt},
      {"ad_seq at its largest", map(2) + pubkey + text("ad_seq") + uint(UINT64_MAX),
       LanAd{{1, 2, 3}, UINT64_MAX, std::nullopt}},
      {"ad_seq negative", map(2) + pubkey + text("ad_seq") + integer(-1), std::nullopt},
      {"ad_seq as a float", map(2) + pubkey + text("ad_seq") + raw({0xF9, 0x47, 0x00}), std::nullopt},
      {"an array in place of the map", array(3) + byte_string({1, 2, 3}) + uint(7) + kNull, std::nullopt},
      {"port 65,535", map(3) + pubkey + seq + text("listen") + listen_map(uint(65535), array(0)),
       LanAd{{1, 2, 3}, 7, LanListen{65535, {}}}},
      {"port 65,536", map(3) + pubkey + seq + text("listen") + listen_map(uint(65536), array(0)),
       std::nullopt},
      {"addrs as an indefinite array",
       map(3) + pubkey + seq + text("listen") +
           listen_map(uint(1), kIndefiniteArray + text("10.0.0.1") + text("x") + kBreak),
       LanAd{{1, 2, 3}, 7, LanListen{1, {"10.0.0.1", "x"}}}},
      {"addrs holding an integer", map(3) + pubkey + seq + text("listen") + listen_map(uint(1), array(1) + uint(1)),
       std::nullopt},
      {"listener without addrs", map(3) + pubkey + seq + text("listen") + map(1) + text("port") + uint(1),
       std::nullopt},
      {"listener naming port twice",
       map(3) + pubkey + seq + text("listen") + map(3) + text("port") + uint(1) + text("port") + uint(2) +
           text("addrs") + array(0),
       std::nullopt},
      {"listen as a text", map(3) + pubkey + seq + text("listen") + text("x"), std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decode_lan_ad(c.input);
    if (!c.expected) {
      EXPECT_FALSE(read.ok()) << hex(c.input);
      // A refused case has no expected value, so it must not reach the comparison below.
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_TRUE(*read == *c.expected);
  }
}

}  // namespace
}  // namespace quorvel::sync::lan
