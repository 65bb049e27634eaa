/*
 * Seals fixed messages under an account key and a context of account, sender, recipient and
 * domain, then checks what comes of opening the frames. The tests of open_msg and open_bytes pass
 * the context themselves and tell three failures apart: a frame too short, one that is not
 * authentic, and one that is authentic but does not decode. The tests of receive_frame pass only
 * an arrival without a domain and check which alternative of Received results. The message
 * builders feed both groups, and outcome and describe turn results into text that the case tables
 * can compare.
 */
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/remote_ops.h"
#include "sync/engine/msg_domain.h"
#include "sync/transport/deck/receive.h"

namespace quorvel::sync::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using engine::Msg;
using testing::device_id;

// Byte i is seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15. Two different seeds give keys that
// differ in every byte.
std::array<uint8_t, 32> account_key(uint8_t seed) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

const std::string kAccount = "01J0ACCQUNTACCQUNTACCQUNT0";
const std::string kAlice = device_id('A');
const std::string kBob = device_id('B');

// Leaves only the domain open, so frames built with it differ in nothing else of their context.
FrameCtx ctx_to_bob(Domain domain) { return FrameCtx{kAccount, kAlice, kBob, domain}; }

Msg ops_msg() {
  return Msg{Msg::Ops{kAlice, {testing::remote_op("item", "01J0ITEM00000000000000000A", "create",
                                                  {{"text", "hello"}},
                                                  testing::hlc_text(1700000000000, 0, kAlice), 1)}}};
}
// Carries no LAN part and one capability. Bob's watermark of 0 has to be kept as an entry, not
// dropped.
Msg hello_msg() {
  return Msg{Msg::Hello{{{kAlice, 3}, {kBob, 0}}, std::nullopt,
                        std::vector<std::string>{"board_columns_v1"}}};
}
Msg want_msg() { return Msg{Msg::Want{kAlice, 42}}; }
Msg chunk_msg() {
  return Msg{Msg::BlobChunk{"01J0IMAGE0000000000000000A", "01J0XFER00000000000000000A", 2, true,
                            Bytes(100, 0x5A)}};
}
boot::BootMsg boot_req() { return boot::BootMsg{boot::BootMsg::Req{}}; }

// The switch has no default, so compilers that check enum switches can point out an enumerator
// without a name. The "?" is for a value outside the enum.
const char* name_of(OpenError e) {
  switch (e) {
    case OpenError::TooShort: return "TooShort";
    case OpenError::Auth: return "Auth";
    case OpenError::Decode: return "Decode";
  }
  return "?";
}

// Serves both open_msg and open_bytes, whose results share the Opened template. The error is read
// only when there is no value.
template <class M>
std::string outcome(const Opened<M>& opened) {
  return opened ? "opened" : name_of(opened.error());
}

TEST(SealMsg, TwoSealsDifferAndBothOpen) {
  const auto key = account_key(1);
  const FrameCtx ctx = ctx_to_bob(Domain::Ops);
  const Msg msg = ops_msg();
  const Bytes a = seal_msg(key, ctx, msg);
  const Bytes b = seal_msg(key, ctx, msg);
  EXPECT_NE(a, b);
  // The first 24 bytes are the nonce. This check pins the difference between the frames to it:
  // sealing must take a new nonce each time, even for the same key, context and message.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 24), Bytes(b.begin(), b.begin() + 24));
  for (const Bytes* frame : {&a, &b}) {
    const auto opened = open_msg<Msg>(key, ctx, *frame);
    ASSERT_TRUE(opened) << outcome(opened);
    EXPECT_EQ(*opened, msg);
  }
}

TEST(SealMsg, FrameIsNonceThenCiphertextThenTag) {
  const Msg msg = want_msg();
  Bytes plain;
  // write_msg gives the plaintext that seal_msg encrypts, so the frame must be exactly 40 bytes
  // longer: 24 of nonce and 16 of tag.
  engine::write_msg(msg, plain);
  const Bytes frame = seal_msg(account_key(1), ctx_to_bob(Domain::Control), msg);
  EXPECT_EQ(frame.size(), 24 + plain.size() + 16);
  // The empty plaintext still makes a frame of the minimum length.
  EXPECT_EQ(seal_bytes(account_key(1), ctx_to_bob(Domain::Ops), {}).size(), kMinFrameBytes);
}

// 24 bytes of nonce and 16 of tag make 40 the shortest possible frame. Length is judged first, so
// an authentic frame cut to 39 bytes is TooShort and not Auth, while 40 zero bytes get as far as
// authentication and fail there.
TEST(OpenMsg, LengthBoundary) {
  const auto key = account_key(1);
  const FrameCtx ctx = ctx_to_bob(Domain::Ops);
  const Bytes empty_frame = seal_bytes(key, ctx, {});
  const struct {
    const char* name;
    Bytes frame;
    const char* expected;
  } cases[] = {
      {"nothing", {}, "TooShort"},
      {"39 bytes", Bytes(39, 0), "TooShort"},
      {"39 bytes of an authentic 40-byte frame", Bytes(empty_frame.begin(), empty_frame.end() - 1),
       "TooShort"},
      {"40 bytes of garbage", Bytes(40, 0), "Auth"},
      // Authentic, but an empty plaintext is no message.
      {"authentic 40-byte frame", empty_frame, "Decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_msg<Msg>(key, ctx, c.frame);
    EXPECT_EQ(outcome(opened), c.expected);
    // open_bytes stops before decoding. The frame that open_msg rejects with Decode therefore
    // succeeds here with an empty plaintext, while the two earlier failures are the same for both
    // calls.
    const auto bytes = open_bytes(key, ctx, c.frame);
    if (std::string(c.expected) == "Decode") {
      ASSERT_TRUE(bytes);
      EXPECT_TRUE(bytes->empty());
    } else {
      EXPECT_EQ(outcome(bytes), c.expected);
    }
  }
}

TEST(OpenMsg, EveryFlippedBitIsAuth) {
  const auto key = account_key(1);
  const FrameCtx ctx = ctx_to_bob(Domain::Control);
  const Bytes frame = seal_msg(key, ctx, want_msg());
  // Every byte of nonce, ciphertext and tag, with a bit that moves around
  // the byte so every bit position is hit somewhere.
  for (size_t i = 0; i < frame.size(); ++i) {
    Bytes altered = frame;
    // Byte 0 gets bit 0 flipped, byte 9 bit 1. Each round starts from a new copy, so exactly one
    // bit differs from the sealed frame.
    altered[i] ^= static_cast<uint8_t>(1u << (i % 8));
    const auto opened = open_msg<Msg>(key, ctx, altered);
    EXPECT_EQ(outcome(opened), "Auth") << "byte " << i;
  }
}

// The context is not stored in the frame, whose length is only nonce, ciphertext and tag. A wrong
// field can therefore show up only as a failed authentication, and each row after the first
// changes the context or the key.
TEST(OpenMsg, ADifferentContextOrKeyIsAuth) {
  const auto key = account_key(1);
  const FrameCtx sealed = ctx_to_bob(Domain::Control);
  const Bytes frame = seal_msg(key, sealed, want_msg());
  // Swaps the last character for Z, or for Y if it is Z already, so the result always differs and
  // keeps its length. The argument is a copy, so the constants stay as they are.
  auto changed = [](std::string s) {
    s.back() = s.back() == 'Z' ? 'Y' : 'Z';
    return s;
  };
  const std::string other_account = changed(kAccount);
  const std::string other_from = changed(kAlice);
  const std::string other_to = changed(kBob);
  const struct {
    const char* name;
    FrameCtx ctx;
    std::array<uint8_t, 32> key;
    const char* expected;
  } cases[] = {
      {"the sealing context", sealed, key, "opened"},
      {"account differs in one character", {other_account, kAlice, kBob, Domain::Control}, key,
       "Auth"},
      {"from differs in one character", {kAccount, other_from, kBob, Domain::Control}, key, "Auth"},
      {"to differs in one character", {kAccount, kAlice, other_to, Domain::Control}, key, "Auth"},
      {"sender and recipient swapped", {kAccount, kBob, kAlice, Domain::Control}, key, "Auth"},
      {"to all devices instead of the recipient", {kAccount, kAlice, "*", Domain::Control}, key,
       "Auth"},
      {"another domain", ctx_to_bob(Domain::Ops), key, "Auth"},
      {"the LAN domain", ctx_to_bob(Domain::LanHandshake), key, "Auth"},
      {"another account key", sealed, account_key(2), "Auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(open_msg<Msg>(c.key, c.ctx, frame)), c.expected);
  }
}

// "*" is bound into the frame like any other recipient. Bob can't open a broadcast with his own
// id, nor a direct frame with "*", so the receiver must use the recipient the frame arrived with.
TEST(OpenMsg, BroadcastAndOwnIdAreNotInterchangeable) {
  const auto key = account_key(1);
  const FrameCtx broadcast{kAccount, kAlice, "*", Domain::Control};
  const FrameCtx direct{kAccount, kAlice, kBob, Domain::Control};
  const Bytes to_all = seal_msg(key, broadcast, hello_msg());
  const Bytes to_bob = seal_msg(key, direct, hello_msg());
  EXPECT_EQ(outcome(open_msg<Msg>(key, broadcast, to_all)), "opened");
  EXPECT_EQ(outcome(open_msg<Msg>(key, direct, to_all)), "Auth");
  EXPECT_EQ(outcome(open_msg<Msg>(key, direct, to_bob)), "opened");
  EXPECT_EQ(outcome(open_msg<Msg>(key, broadcast, to_bob)), "Auth");
}

TEST(OpenMsg, AuthenticButTheWrongTypeIsDecode) {
  const auto key = account_key(1);
  const FrameCtx ops = ctx_to_bob(Domain::Ops);
  const FrameCtx snap = ctx_to_bob(Domain::Snapshot);
  // Each frame is opened with the key and context that sealed it, so authentication passes and
  // only the type of message can be at fault.
  EXPECT_EQ(outcome(open_msg<Msg>(key, snap, seal_msg(key, snap, boot_req()))), "Decode");
  EXPECT_EQ(outcome(open_msg<boot::BootMsg>(key, ops, seal_msg(key, ops, ops_msg()))), "Decode");
  // 0xFF is the CBOR break code, which can't begin a value.
  const Bytes not_cbor = {0xFF, 0x00, 0x13};
  EXPECT_EQ(outcome(open_msg<Msg>(key, ops, seal_bytes(key, ops, not_cbor))), "Decode");
  // Bytes after the message are not read.
  Bytes trailing;
  engine::write_msg(want_msg(), trailing);
  trailing.push_back(0xFF);
  // A Want sealed under Ops opens here: open_msg does not compare the domain with the message.
  // That comparison is part of receive_frame, which reports a mismatch.
  const auto opened = open_msg<Msg>(key, ops, seal_bytes(key, ops, trailing));
  ASSERT_TRUE(opened) << outcome(opened);
  EXPECT_EQ(*opened, want_msg());
}

// The kinds of boot message share one context. The largest case carries 262144 bytes in a single
// frame.
TEST(SealMsg, BootMessagesRoundTripUnderSnapshot) {
  const auto key = account_key(3);
  const FrameCtx ctx = ctx_to_bob(Domain::Snapshot);
  const boot::BootMsg cases[] = {
      boot_req(),
      boot::BootMsg{boot::BootMsg::Offer{"01J0XFER00000000000000000A", 1 << 20, Bytes(32, 7)}},
      boot::BootMsg{boot::BootMsg::Chunk{"01J0XFER00000000000000000A", 3, false, Bytes(262144, 1)}},
  };
  for (const auto& msg : cases) {
    SCOPED_TRACE(msg.body.index());
    const auto opened = open_msg<boot::BootMsg>(key, ctx, seal_msg(key, ctx, msg));
    ASSERT_TRUE(opened) << outcome(opened);
    EXPECT_EQ(*opened, msg);
  }
}

// The domain follows from the variant alone, so ids such as "i" will do. The loop does not count
// the variants: a new one needs its own row to be checked.
TEST(MsgDomain, EveryVariantHasItsDomain) {
  const struct {
    Msg msg;
    Domain domain;
  } cases[] = {
      {ops_msg(), Domain::Ops},
      {hello_msg(), Domain::Control},
      {want_msg(), Domain::Control},
      {Msg{Msg::BlobWant{"i"}}, Domain::ImageBlobs},
      {Msg{Msg::BlobHave{"i"}}, Domain::ImageBlobs},
      {Msg{Msg::BlobPull{"i", "t"}}, Domain::ImageBlobs},
      {Msg{Msg::BlobDeny{"i", "t"}}, Domain::ImageBlobs},
      {chunk_msg(), Domain::ImageBlobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(engine::variant_name(c.msg));
    EXPECT_EQ(domain_of(c.msg), c.domain);
  }
}

// What the receiver's trial made of a frame, in one comparable line.
std::string describe(const Received& received) {
  // std::visit needs an overload for each alternative, so adding one to Received stops this from
  // compiling until it has a line of its own.
  struct {
    std::string operator()(const ReceivedMsg& r) const {
      return "msg " + std::string(engine::variant_name(r.msg)) + " under " +
             std::string(label_of(r.domain));
    }
    std::string operator()(const ReceivedBoot&) const { return "boot"; }
    std::string operator()(const Undecodable& u) const {
      return "undecodable under " + std::string(label_of(u.domain));
    }
    std::string operator()(const Unopenable&) const { return "unopenable"; }
    std::string operator()(const DomainMismatch& m) const {
      // The mismatch carries both a label and a domain. If they disagree, " (label!)" is added and
      // the table row fails.
      return "mismatch " + std::string(m.label) + (m.label == label_of(m.domain) ? "" : " (label!)");
    }
  } visitor;
  return std::visit(visitor, received);
}

// The domain whose context authenticates the frame settles the trial, then the content is judged.
// A Want sealed under ImageBlobs decodes, but its own domain is Control, so the result is
// "mismatch blob". Content that does not decode is "undecodable" under the domain that opened it,
// and a frame that no tried domain opens is "unopenable".
TEST(ReceiveFrame, TrialOfDomainsByTheTable) {
  const auto key = account_key(5);
  const Arrival arrival{kAccount, kAlice, kBob};
  // A bare CBOR integer: well-formed, but no message.
  Bytes not_a_msg = {0x01};
  const struct {
    const char* name;
    Bytes frame;
    const char* expected;
  } cases[] = {
      {"ops under Ops", seal_msg(key, ctx_to_bob(Domain::Ops), ops_msg()), "msg Ops under op"},
      {"hello under Control", seal_msg(key, ctx_to_bob(Domain::Control), hello_msg()),
       "msg Hello under ctl"},
      {"want under Control", seal_msg(key, ctx_to_bob(Domain::Control), want_msg()),
       "msg Want under ctl"},
      {"chunk under ImageBlobs", seal_msg(key, ctx_to_bob(Domain::ImageBlobs), chunk_msg()),
       "msg BlobChunk under blob"},
      {"want under ImageBlobs", seal_msg(key, ctx_to_bob(Domain::ImageBlobs), want_msg()),
       "mismatch blob"},
      {"ops under Control", seal_msg(key, ctx_to_bob(Domain::Control), ops_msg()),
       "mismatch ctl"},
      {"chunk under Ops", seal_msg(key, ctx_to_bob(Domain::Ops), chunk_msg()), "mismatch op"},
      {"boot request after three failed attempts",
       seal_msg(key, ctx_to_bob(Domain::Snapshot), boot_req()), "boot"},
      {"authentic ops frame holding a boot message",
       seal_msg(key, ctx_to_bob(Domain::Ops), boot_req()), "undecodable under op"},
      {"authentic ops frame holding no message", seal_bytes(key, ctx_to_bob(Domain::Ops), not_a_msg),
       "undecodable under op"},
      {"authentic blob frame holding no message",
       seal_bytes(key, ctx_to_bob(Domain::ImageBlobs), not_a_msg), "undecodable under blob"},
      {"engine message under Snapshot", seal_msg(key, ctx_to_bob(Domain::Snapshot), want_msg()),
       "undecodable under snap"},
      {"LAN handshake frames are not tried",
       seal_msg(key, ctx_to_bob(Domain::LanHandshake), want_msg()), "unopenable"},
      {"another account key", seal_msg(account_key(6), ctx_to_bob(Domain::Ops), ops_msg()),
       "unopenable"},
      {"sealed to all devices, delivered as to Bob",
       seal_msg(key, FrameCtx{kAccount, kAlice, "*", Domain::Control}, hello_msg()), "unopenable"},
      {"too short", Bytes(39, 0), "unopenable"},
      {"empty", Bytes{}, "unopenable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(receive_frame(key, arrival, c.frame)), c.expected);
  }
}

// The table above compares only names and labels. Here the delivered message is compared whole,
// once for a broadcast and once for a boot message.
TEST(ReceiveFrame, DeliversTheMessageItself) {
  const auto key = account_key(5);
  // The arrival has to name "*" too, because the frame was sealed for it.
  const Received hello = receive_frame(key, Arrival{kAccount, kAlice, "*"},
                                       seal_msg(key, FrameCtx{kAccount, kAlice, "*", Domain::Control},
                                                hello_msg()));
  ASSERT_TRUE(std::holds_alternative<ReceivedMsg>(hello)) << describe(hello);
  EXPECT_EQ(std::get<ReceivedMsg>(hello).msg, hello_msg());

  // The size of -1 must come through unchanged: receiving a frame does not judge the values inside
  // it.
  const boot::BootMsg offer{boot::BootMsg::Offer{"01J0XFER00000000000000000A", -1, Bytes{1, 2}}};
  const Received boot = receive_frame(key, Arrival{kAccount, kAlice, kBob},
                                      seal_msg(key, ctx_to_bob(Domain::Snapshot), offer));
  ASSERT_TRUE(std::holds_alternative<ReceivedBoot>(boot)) << describe(boot);
  EXPECT_EQ(std::get<ReceivedBoot>(boot).msg, offer);
}

}  // namespace
}  // namespace quorvel::sync::crypto
