// The LAN wire: golden bytes of every message and byte string the link
// protocol puts on the wire, byte for byte, and the framing's edges (limits
// at both stages, trailing bytes, the reader's tolerances and refusals).
#include "sync/lan/lan_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/crypto/seal.h"
#include "sync/lan/lan_seal.h"
#include "sync/engine/cbor_bytes.h"
#include "sync/lan/handshake_bytes.h"
#include "sync/lan/lan_peer_ad.h"

namespace quorvel::sync::lan {
namespace {

using namespace testing::cbor_bytes;

// The golden sizes below count on ids of 26 characters. CBOR writes each one as a two-byte head,
// 0x78 0x1A, and then its 26 bytes, 28 in all.
constexpr std::string_view kAccount = "01HACC0000000000000000000A";
constexpr std::string_view kDialer = "01HDIAL000000000000000000D";
constexpr std::string_view kListener = "01HLIST000000000000000000L";

Bytes filled(size_t n, uint8_t value) { return Bytes(n, value); }

// Gives the body alone, without the four-byte length that frame_bytes puts in front and without
// its size limit, so the tests can also build bodies that are too large.
Bytes body_of(const LanWire& wire) {
  Bytes out;
  write_lan_wire(wire, out);
  return out;
}

Bytes msg_of(const LanMsg& msg) {
  Bytes out;
  write_lan_msg(msg, out);
  return out;
}

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}();

crypto::FrameCtx lan_ctx() {
  return crypto::FrameCtx{kAccount, kListener, kDialer, crypto::Domain::LanHandshake};
}

// Each field has its own fill byte, so fields swapped by the writer show up in the golden bytes.
// The listener's nonce is filled with 2 both here and in kConfirmMsg.
const LanMsg kAcceptMsg{LanMsg::Accept{filled(32, 1), filled(32, 2), filled(64, 3)}};
const LanMsg kConfirmMsg{LanMsg::Confirm{filled(32, 2), filled(64, 4)}};

const LanWire kIntro{LanWire::Intro{1, std::string(kDialer), filled(32, 0x11), filled(32, 0x22)}};

TEST(LanWireGolden, EveryWireFormHasItsBytes) {
  const Bytes tx = transcript(kAccount, kDialer, kListener, filled(32, 1), filled(32, 2));
  // Sealed once and kept, because the Accept and Confirm bodies in the table must contain these
  // very bytes. Sealing adds 40 bytes: 165 becomes 205 and 124 becomes 164. The sealed cases leave
  // the prefix empty, so only their length is checked.
  const Bytes sealed_accept = crypto::seal_msg(kKey, lan_ctx(), kAcceptMsg);
  const Bytes sealed_confirm = crypto::seal_msg(kKey, lan_ctx(), kConfirmMsg);
  // Put together by hand so that it does not depend on the writer under test. The size adds up as
  // 8 for the outer map, the name and the inner map head, 5 for ver, 33 for from, 42 for nonce_d
  // and 38 for mac, which makes 126, or 0x7E in the frame's length.
  const Bytes intro_body =
      raw({0xA1}) + text("Intro") + raw({0xA4}) + text("ver") + raw({0x01}) + text("from") +
      raw({0x78, 0x1A}) + Bytes(kDialer.begin(), kDialer.end()) + text("nonce_d") + raw({0x58, 0x20}) +
      filled(32, 0x11) + text("mac") + raw({0x58, 0x20}) + filled(32, 0x22);
  const Bytes peer_ad_bytes = [] {
    Bytes out;
    write_lan_peer_ad(LanPeerAd{{1, 2}, true, 7, LanListen{9, {"10.0.0.1"}}, 5}, out);
    return out;
  }();
  // The keys stand in the order of the struct's initializer, not sorted by name or length. A
  // writer that reordered them would still produce a readable map but would fail here.
  const Bytes peer_ad_expected = map(5) + text("pubkey") + byte_string({1, 2}) + text("key_conflict") +
                                 kTrue + text("ad_seq") + uint(7) + text("listen") + map(2) +
                                 text("port") + uint(9) + text("addrs") + array(1) + text("10.0.0.1") +
                                 text("received_at") + uint(5);

  struct Case {
    const char* what;
    Bytes actual;
    // Checked apart from the prefix, because several cases give only the first bytes; the size is
    // what catches a missing or extra field further on.
    size_t size;
    Bytes prefix;  // the bytes it begins with (all of them where given whole)
  };
  // The sizes can be worked out from the CBOR heads. The transcript has 1 byte of array head, 18
  // of label, 1 of version, three ids of 28 and two nonces of 34, which is 172. A signature
  // payload wraps it in an array head and a one-letter text, so it has 1 + 172 + 2 = 175 bytes,
  // and only that letter tells the two roles apart.
  const Case cases[] = {
      {"Ping frame", *frame_bytes(LanWire{LanWire::Ping{}}), 11,
       raw({0x00, 0x00, 0x00, 0x07, 0xA1, 0x64, 0x50, 0x69, 0x6E, 0x67, 0xA0})},
      {"Pong frame", *frame_bytes(LanWire{LanWire::Pong{}}), 11,
       raw({0x00, 0x00, 0x00, 0x07, 0xA1, 0x64, 0x50, 0x6F, 0x6E, 0x67, 0xA0})},
      {"Intro body", body_of(kIntro), 126, intro_body},
      {"Intro frame", *frame_bytes(kIntro), 130, raw({0x00, 0x00, 0x00, 0x7E}) + intro_body},
      {"introduction MAC input", intro_mac_input(kAccount, kDialer, kListener, filled(32, 1)), 141,
       raw({0x86, 0x74}) + Bytes{'q', 'u', 'o', 'r', 'v', 'e', 'l', '/', 'l', 'a', 'n', '-', 'i', 'n',
                                 't', 'r', 'o', '/', 'v', '1', 0x01}},
      {"transcript", tx, 172,
       raw({0x87, 0x71}) + Bytes{'q', 'u', 'o', 'r', 'v', 'e', 'l', '/', 'l', 'a', 'n', '-', 't', 'x',
                                 '/', 'v', '1', 0x01}},
      {"listener's signature payload", sig_payload(tx, "L"), 175, raw({0x82}) + tx + raw({0x61, 'L'})},
      {"dialer's signature payload", sig_payload(tx, "D"), 175, raw({0x82}) + tx + raw({0x61, 'D'})},
      {"LanMsg::Accept", msg_of(kAcceptMsg), 165,
       raw({0xA1}) + text("Accept") + raw({0xA3}) + text("nonce_d") + byte_string(filled(32, 1)) +
           text("nonce_l") + byte_string(filled(32, 2)) + text("sig_l") + byte_string(filled(64, 3))},
      {"LanMsg::Confirm", msg_of(kConfirmMsg), 124,
       raw({0xA1}) + text("Confirm") + raw({0xA2}) + text("nonce_l") + byte_string(filled(32, 2)) +
           text("sig_d") + byte_string(filled(64, 4))},
      {"sealed Accept", sealed_accept, 205, {}},
      {"sealed Confirm", sealed_confirm, 164, {}},
      {"Accept body", body_of(LanWire{LanWire::Accept{sealed_accept}}), 221,
       raw({0xA1}) + text("Accept") + raw({0xA1}) + text("blob") + raw({0x58, 0xCD}) + sealed_accept},
      {"Confirm body", body_of(LanWire{LanWire::Confirm{sealed_confirm}}), 181,
       raw({0xA1}) + text("Confirm") + raw({0xA1}) + text("blob") + raw({0x58, 0xA4}) + sealed_confirm},
      {"LanPeerAd in its key order", peer_ad_bytes, peer_ad_expected.size(), peer_ad_expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual.size(), c.size);
    // Stops the test when the output is shorter than the prefix, since the slice taken next would
    // run past its end.
    ASSERT_LE(c.prefix.size(), c.actual.size());
    // Compared as hex text so that a failure prints both byte strings in readable form.
    EXPECT_EQ(hex(Bytes(c.actual.begin(), c.actual.begin() + static_cast<long>(c.prefix.size()))),
              hex(c.prefix));
  }
}

TEST(LanWireCodec, EveryVariantReadsBackAtItsStage) {
  // The Accept and Confirm blobs have the lengths of the real sealed messages, 205 and 164. The
  // 300-byte Frame blob needs a two-byte length after its head byte, where the others need one.
  const LanWire wires[] = {
      kIntro,
      LanWire{LanWire::Accept{filled(205, 9)}},
      LanWire{LanWire::Confirm{filled(164, 8)}},
      LanWire{LanWire::Frame{std::string(kDialer), "*", filled(300, 7)}},
      LanWire{LanWire::Ping{}},
      LanWire{LanWire::Pong{}},
  };
  for (const LanWire& wire : wires) {
    SCOPED_TRACE(wire.body.index());
    const Bytes frame = *frame_bytes(wire);
    // Skips the four-byte length, which decode_wire does not expect. The span only views frame, so
    // frame has to stay alive until both reads are done.
    const std::span<const uint8_t> body(frame.data() + 4, frame.size() - 4);
    // The stage changes the size limit, not the variants that decode: a Frame reads back before
    // the handshake too, and an Intro after it. Refusing a message that comes at the wrong time is
    // not the decoder's work.
    for (bool authed : {false, true}) {
      auto read = decode_wire(body, authed);
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_TRUE(*read == wire);
    }
  }
  const LanMsg msgs[] = {kAcceptMsg, kConfirmMsg};
  for (const LanMsg& msg : msgs) {
    // What follows the first item is not the message reader's to look at.
    const auto read = read_lan_msg(msg_of(msg) + raw({0xFF, 0x00}));
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_TRUE(*read == msg);
  }
}

// A Frame whose body comes to exactly `body` bytes.
LanWire frame_of_body(size_t body) {
  LanWire wire{LanWire::Frame{"a", "b", {}}};
  // Measured with an empty blob, whose head is the single byte 0x40. With the ids "a" and "b" this
  // comes to 26 bytes, and the requested body must be at least that large because the next
  // subtraction is unsigned.
  const size_t overhead = body_of(wire).size();
  // The blob's head grows with its length; aim, then correct by the head.
  size_t blob = body - overhead;
  // For a body of 4,096 the first aim is 4,096 - 26 = 4,070 blob bytes. Their head takes 3 bytes
  // instead of 1, so the body comes to 4,098; the second round takes 2 off and 4,068 fits. For 1
  // MiB the head takes 5 bytes, and the correction is 4.
  for (;;) {
    std::get<LanWire::Frame>(wire.body).blob.assign(blob, 0x5A);
    const size_t now = body_of(wire).size();
    if (now == body) return wire;
    blob -= now - body;
  }
}

TEST(LanWireFraming, LimitsHoldAtBothStages) {
  // 4,096 bytes decodes before the handshake, 4,097 does not.
  const Bytes at_limit = body_of(frame_of_body(kHandshakeBodyLimit));
  // Ties the named constant to its number, so a changed limit fails here even though the bodies
  // are built from the constant.
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(decode_wire(at_limit, false).ok());
  const Bytes over = body_of(frame_of_body(kHandshakeBodyLimit + 1));
  const auto refused = decode_wire(over, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), frame_too_large(4097));
  EXPECT_EQ(refused.error().text(), "局域网帧超上限(4097 字节)");
  // The same bytes decode after the handshake, which shows that the refusal above came from the
  // size and not from the content.
  EXPECT_TRUE(decode_wire(over, true).ok());

  // 1 MiB exactly is written and read after the handshake; one more byte
  // is refused by the writer, at any stage.
  const auto mib = frame_bytes(frame_of_body(kLinkBodyLimit));
  ASSERT_TRUE(mib.ok());
  EXPECT_EQ(mib->size(), kLinkBodyLimit + 4);
  // The length is big-endian and does not count its own four bytes: 0x00100000 is 1,048,576, while
  // the whole frame has 1,048,580 bytes.
  EXPECT_EQ(hex(Bytes(mib->begin(), mib->begin() + 4)), "00 10 00 00");
  EXPECT_TRUE(decode_wire(std::span<const uint8_t>(*mib).subspan(4), true).ok());
  // frame_bytes takes no stage, so the writer knows only the larger limit. Keeping to 4,096 bytes
  // before the handshake is enforced on the reading side.
  const auto too_big = frame_bytes(frame_of_body(kLinkBodyLimit + 1));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), frame_too_large(1048577));

  // The frame reader's check of a declared length, before any body byte.
  EXPECT_EQ(check_declared_length(0, false).error(), lan_error(LanErrorKind::Undecodable));
  // A length of zero counts as undecodable rather than as a size error, because no CBOR item is
  // empty.
  EXPECT_EQ(check_declared_length(0, true).error(), lan_error(LanErrorKind::Undecodable));
  // 5,000 lies between the two limits, so the answer depends on the stage alone.
  EXPECT_EQ(check_declared_length(5000, false).error(), frame_too_large(5000));
  EXPECT_TRUE(check_declared_length(5000, true).ok());
  EXPECT_EQ(check_declared_length(1048577, true).error(), frame_too_large(1048577));
}

// A Frame's bytes at every width of the blob's head, written whole and as
// its head followed by the blob.
TEST(LanWireFraming, AFrameGoesOutAsItsHeadThenTheBlob) {
  // The fields in the order the writer uses, ending with the blob's key, so that the blob's head
  // and bytes are the last thing in the body.
  const Bytes from_to = text("from") + raw({0x78, 0x1A}) + Bytes(kDialer.begin(), kDialer.end()) +
                        text("to") + raw({0x61, '*'}) + text("blob");
  // Pairs on both sides of each change in the CBOR head. Up to 23 the length sits in the first
  // byte (0x40 + 23 = 0x57); from 24 it takes one more byte, from 256 two and from 65,536 four.
  const std::pair<size_t, Bytes> widths[] = {
      {0, {0x40}},
      {23, {0x57}},
      {24, {0x58, 0x18}},
      {255, {0x58, 0xFF}},
      {256, {0x59, 0x01, 0x00}},
      {65535, {0x59, 0xFF, 0xFF}},
      {65536, {0x5A, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& [size, blob_head] : widths) {
    SCOPED_TRACE(size);
    const LanWire::Frame frame{std::string(kDialer), "*", filled(size, 0x5A)};
    const Bytes body = raw({0xA1}) + text("Frame") + raw({0xA3}) + from_to + blob_head + frame.blob;
    // The expected length, split by hand from the highest byte down. An empty blob gives a body of
    // 52 bytes and the prefix 00 00 00 34; 65,536 blob bytes give 65,592 and 00 01 00 38.
    const Bytes prefix =
        raw({static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
             static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    const auto whole = frame_bytes(LanWire{frame});
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(hex(*whole), hex(prefix + body));
    // frame_head returns the length prefix and the body up to and including the blob's head. Its
    // length already counts the blob, so a sender can write the head and then the blob without
    // joining them in one buffer.
    const auto head = frame_head(frame);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(hex(*head + frame.blob), hex(*whole));
  }
  // The head carries the whole body's limit.
  const auto at_limit = std::get<LanWire::Frame>(frame_of_body(kLinkBodyLimit).body);
  // The head itself is only a few dozen bytes long; what is held against the limit is the length
  // it declares, blob included.
  EXPECT_TRUE(frame_head(at_limit).ok());
  const auto over = frame_head(std::get<LanWire::Frame>(frame_of_body(kLinkBodyLimit + 1).body));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), frame_too_large(1048577));
}

// A body handed over whole reads as the same message or the same error as
// one read from a view, in every form the reader takes; a blob that is
// most of the body keeps the body's buffer, a small one is copied out so
// that the frame does not hold the rest.
TEST(LanWireCodec, AnOwnedBodyReadsAsTheSameMessage) {
  const Bytes blob = filled(300, 7);
  const Bytes from = text("from") + text(kDialer);
  const Bytes to = text("to") + text("*");
  const Bytes blob_field = text("blob") + byte_string(blob);
  // Three separate CBOR integers, which the reader accepts as a byte string. Their bytes are not
  // one run inside the body, so this blob cannot keep the body's buffer.
  Bytes blob_as_ints = array(3);
  for (uint8_t b : {1, 2, 3}) blob_as_ints = blob_as_ints + uint(b);
  struct Case {
    const char* what;
    Bytes body;
    bool authed;
    bool reads;
    // Left false for cases that read but copy the blob. It has no effect for messages other than
    // Frame or for bodies that are refused.
    bool keeps_buffer = false;
  };
  // The blob has 300 bytes. Beside an unknown value of 400 bytes it is less than half of the body
  // and is copied; beside a one-byte value it keeps the buffer. The chunks of an indefinite blob
  // have to be joined, so they are copied as well. The overlong case declares 0x012D = 301 bytes
  // where 300 follow.
  const Case cases[] = {
      {"as written", body_of(LanWire{LanWire::Frame{std::string(kDialer), "*", blob}}), true, true,
       true},
      {"an empty blob", body_of(LanWire{LanWire::Frame{std::string(kDialer), "*", {}}}), true,
       true},
      {"the blob first", map(1) + text("Frame") + map(3) + blob_field + from + to, true, true,
       true},
      {"an unknown key larger than the blob",
       map(1) + text("Frame") + map(4) + from + to + blob_field + text("x") +
           byte_string(filled(400, 1)),
       true, true},
      {"an unknown key after the blob",
       map(1) + text("Frame") + map(4) + from + to + blob_field + text("x") + uint(1), true, true,
       true},
      {"fields as an array",
       map(1) + text("Frame") + array(3) + text(kDialer) + text("*") + byte_string(blob), true,
       true, true},
      {"a tag before the blob",
       map(1) + text("Frame") + map(3) + from + to + text("blob") + tag(24) + byte_string(blob),
       true, true, true},
      {"an indefinite blob",
       map(1) + text("Frame") + map(3) + from + to + text("blob") + kIndefiniteBytes +
           byte_string({1, 2}) + byte_string({3}) + kBreak,
       true, true},
      {"the blob as integers",
       map(1) + text("Frame") + map(3) + from + to + text("blob") + blob_as_ints, true, true},
      {"an Intro", body_of(kIntro), false, true},
      {"a Ping", body_of(LanWire{LanWire::Ping{}}), true, true},
      {"a blob longer than the body",
       map(1) + text("Frame") + map(3) + from + to + text("blob") + raw({0x59, 0x01, 0x2D}) + blob,
       true, false},
      {"one byte after the blob",
       body_of(LanWire{LanWire::Frame{std::string(kDialer), "*", blob}}) + raw({0x00}), true,
       false},
      {"the blob twice", map(1) + text("Frame") + map(4) + from + to + blob_field + blob_field,
       true, false},
      {"a text blob", map(1) + text("Frame") + map(3) + from + to + text("blob") + text("x"), true,
       false},
      {"over the stage limit", body_of(frame_of_body(kHandshakeBodyLimit + 1)), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto viewed = decode_wire(c.body, c.authed);
    Bytes owned_body = c.body;
    // Noted before the move, which leaves owned_body without its buffer; it is the only way to
    // tell later whether the allocation was reused.
    const uint8_t* buffer = owned_body.data();
    const auto owned = decode_owned_wire(std::move(owned_body), c.authed);
    ASSERT_EQ(viewed.ok(), c.reads);
    ASSERT_EQ(owned.ok(), c.reads);
    if (!c.reads) {
      // The owned path has to report the same error as the view, size errors included, so callers
      // can use either one.
      EXPECT_EQ(owned.error(), viewed.error());
      continue;
    }
    EXPECT_TRUE(*owned == *viewed);
    if (const auto* frame = std::get_if<LanWire::Frame>(&owned->body)) {
      // Equality with the start of the old body means that a kept blob lies at the very front of
      // the allocation, where the map head used to be, and not at its former offset.
      EXPECT_EQ(frame->blob.data() == buffer, c.keeps_buffer);
    }
  }
}

TEST(LanWireReader, AcceptsAndRefusesByTheTable) {
  // Four key and value pairs without a map head, so that each case can put its own count in front
  // and add or repeat fields.
  const Bytes intro_fields = text("ver") + uint(1) + text("from") + text(kDialer) + text("nonce_d") +
                             byte_string(filled(32, 0x11)) + text("mac") + byte_string(filled(32, 0x22));
  const Bytes without_mac =
      text("ver") + uint(1) + text("from") + text(kDialer) + text("nonce_d") + byte_string(filled(32, 0x11));
  // 0x11 is below 24, so each element is a single byte. The reader must collect 32 integers into
  // the same nonce that a byte string would give.
  Bytes nonce_as_ints = array(32);
  for (int i = 0; i < 32; ++i) nonce_as_ints = nonce_as_ints + uint(0x11);
  struct Case {
    const char* what;
    Bytes body;
    bool reads;
  };
  // The reader is lenient about the form of a value: tags, byte strings as keys, positional arrays
  // and unknown keys all pass. It is strict about structure: exactly one entry of definite length
  // at the top, exact names, no missing or repeated field, and nothing left over.
  const Case cases[] = {
      {"as written", body_of(kIntro), true},
      {"an unknown key is skipped", map(1) + text("Intro") + map(5) + text("extra") + uint(3) + intro_fields, true},
      {"fields as an array",
       map(1) + text("Intro") + array(4) + uint(1) + text(kDialer) + byte_string(filled(32, 0x11)) +
           byte_string(filled(32, 0x22)),
       true},
      {"name and keys as byte strings",
       map(1) + byte_string({'P', 'i', 'n', 'g'}) + map(0), true},
      {"tags in front", tag(55799) + map(1) + text("Ping") + tag(1) + map(0), true},
      {"a nonce as an array of integers",
       map(1) + text("Intro") + map(4) + text("ver") + uint(1) + text("from") + text(kDialer) +
           text("nonce_d") + nonce_as_ints + text("mac") + byte_string(filled(32, 0x22)),
       true},
      {"one extra byte after a valid Intro", body_of(kIntro) + raw({0x00}), false},
      {"mac missing", map(1) + text("Intro") + map(3) + without_mac, false},
      {"ver as a text", map(1) + text("Intro") + map(4) + text("ver") + text("1") + text("from") +
                            text(kDialer) + text("nonce_d") + byte_string(filled(32, 0x11)) + text("mac") +
                            byte_string(filled(32, 0x22)),
       false},
      {"a field twice", map(1) + text("Intro") + map(5) + text("ver") + uint(1) + intro_fields, false},
      {"two entries at the top", map(2) + text("Ping") + map(0) + text("Pong") + map(0), false},
      {"an indefinite top map", kIndefiniteMap + text("Ping") + map(0) + kBreak, false},
      {"a name in another case", map(1) + text("ping") + map(0), false},
      {"an unknown name", map(1) + text("Hello") + map(0), false},
      {"a bare name", text("Ping"), false},
      {"a byte field as a text", map(1) + text("Accept") + map(1) + text("blob") + text("x"), false},
      {"an array body with an element past its fields", map(1) + text("Ping") + array(1) + uint(0), false},
      {"nothing at all", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These bodies are far below both limits, so the two stages must agree, and each refusal has
    // to carry the undecodable text and not the size text.
    for (bool authed : {false, true}) {
      const auto read = decode_wire(c.body, authed);
      EXPECT_EQ(read.ok(), c.reads) << hex(c.body);
      if (!read.ok()) {
        EXPECT_EQ(read.error().text(), "局域网帧无法解码");
      }
    }
  }
  // Nesting past 256 levels, inside an unknown key's value.
  Bytes deep = map(1) + text("Ping") + map(1) + text("x");
  // Each array head is one byte and the closing integer makes the item complete, so the body is
  // well formed and about 310 bytes long. Depth is the only reason left to refuse it, although an
  // unknown key's value is otherwise skipped.
  for (int i = 0; i < 300; ++i) deep = deep + array(1);
  deep = deep + uint(0);
  EXPECT_FALSE(decode_wire(deep, false).ok());
}

TEST(LanErrorText, EveryKindShowsItsSentence) {
  // Pins the exact sentences, including where the details go: the byte count of an oversized
  // frame, the peer's version number (2 here), and the free text after the colon for ordering and
  // material errors.
  const std::pair<LanError, const char*> cases[] = {
      {lan_error(LanErrorKind::Undecodable), "局域网帧无法解码"},
      {frame_too_large(4097), "局域网帧超上限(4097 字节)"},
      {LanError{LanErrorKind::VersionMismatch, 2, {}}, "局域网协议版本不符(对端 2)"},
      {out_of_order("握手已终局"), "局域网握手乱序:握手已终局"},
      {lan_error(LanErrorKind::IntroNoMatch), "局域网 Intro 无匹配空间"},
      {lan_error(LanErrorKind::IntroAmbiguous), "局域网 Intro 多空间命中(拒)"},
      {lan_error(LanErrorKind::IntroReplayed), "局域网 Intro 重复(已抑制)"},
      {lan_error(LanErrorKind::ReplayCacheFull), "局域网重复抑制缓存已满"},
      {lan_error(LanErrorKind::PeerKeyUnknown), "尚未从服务器鉴权路学得该设备的验证钥"},
      {lan_error(LanErrorKind::LinkExists), "该对端已有活跃直连链路"},
      {lan_error(LanErrorKind::SealedUnreadable), "局域网握手密文解不开"},
      {lan_error(LanErrorKind::NonceMismatch), "局域网握手 nonce 回显不符"},
      {lan_error(LanErrorKind::BadSignature), "局域网握手签名验证不过"},
      {bad_material("Accept.nonce_l 长度不是 32B"), "局域网握手材料不合法:Accept.nonce_l 长度不是 32B"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.text(), expected);
}

}  // namespace
}  // namespace quorvel::sync::lan
