// The LAN link handshake's two halves against each other: a full run gives
// both sides one link id; every changed byte of Intro, Accept or Confirm,
// and a seal with sender and recipient swapped, ends it without a link;
// the chosen places and the edges of the introduction checks give their
// own errors.
#include "sync/lan/handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/crypto/seal.h"
#include "sync/lan/lan_seal.h"
#include "sync/lan/handshake_labels.h"
#include "sync/transport/common/device_pubkey.h"
#include "support/test_keys.h"

namespace quorvel::sync::lan {
namespace {

using testing::key_of;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kAccount = "01HACC0000000000000000000A";
// The Intro leg of NoChangedByteAnywhereLetsALinkUp counts on 26 characters here. A longer id
// would leave the last MAC bytes untried there, so that count has to change together with this id.
constexpr std::string_view kDialerId = "01HDIAL000000000000000000D";
constexpr std::string_view kListenerId = "01HLIST000000000000000000L";

// One account, two devices, the listener registered as one space.
struct Pair {
  std::array<unsigned char, 32> k_acc = key_of(0xA0);
  std::array<unsigned char, 32> dialer_key = key_of(0x10);
  std::array<unsigned char, 32> listener_key = key_of(0x30);
  Bytes32 dialer_pub = transport::pubkey_of(dialer_key);
  Bytes32 listener_pub = transport::pubkey_of(listener_key);
  // Shared by the accept calls made on one Pair, so a second accept of the same Intro meets the
  // nonce that the first one registered. Tests that want a clean start build a new Pair.
  DupCache cache;
  uint64_t now_ms = 1000;

  LanAdmit admit() const { return LanAdmit{"space", kAccount, k_acc, listener_key, kListenerId}; }

  // The dialer is given the listener's id and public key beforehand and learns neither from the
  // wire. This is what lets it refuse an Accept signed by someone else.
  LanDialer::Started start() const {
    return LanDialer::start(kAccount, k_acc, dialer_key, kDialerId, kListenerId, listener_pub);
  }

  // The listener's side of an Intro: resolution, then accept.
  OrError<LanListener::Accepted, LanError> accept(const LanWire& intro_wire,
                                                  std::optional<Bytes32> key, bool has_link = false) {
    // std::get throws std::bad_variant_access for another kind of message, so callers must pass an
    // Intro.
    const auto& intro = std::get<LanWire::Intro>(intro_wire.body);
    const LanAdmit admits[] = {admit()};
    auto resolved = resolve_intro(admits, IntroFacts{intro.from, intro.nonce_d, intro.mac});
    if (!resolved) return resolved.error();
    return LanListener::accept(*resolved, key, has_link, cache, now_ms);
  }
};

// Carries one unchanged run through its three messages: Intro from the dialer, Accept from the
// listener, Confirm from the dialer. The dialer has its link as soon as it has produced the
// Confirm, the listener after checking it.
TEST(LanHandshake, BothHalvesFinishWithOneLinkId) {
  Pair p;
  auto started = p.start();
  auto accepted = p.accept(started.intro, p.dialer_pub);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  auto confirmed = started.dialer.on_accept(accepted->accept);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  auto link = accepted->listener.on_confirm(confirmed->first);
  ASSERT_TRUE(link.ok()) << link.error().text();

  EXPECT_EQ(link->peer_device_id, kDialerId);
  EXPECT_EQ(confirmed->second.peer_device_id, kListenerId);
  EXPECT_EQ(link->link_id, confirmed->second.link_id);
  const auto& intro = std::get<LanWire::Intro>(started.intro.body);
  // The link id is computed a third time from the public inputs, because two halves that agreed on
  // the same wrong id would still pass the comparison above. The order counts: account, dialer,
  // listener, then the dialer's nonce and the listener's.
  const Bytes tx = transcript(kAccount, kDialerId, kListenerId, intro.nonce_d,
                              accepted->listener.nonce_l);
  EXPECT_EQ(link->link_id, link_id(tx));

  // Each half takes exactly one further message.
  EXPECT_EQ(started.dialer.on_accept(accepted->accept).error(), out_of_order("握手已终局"));
  EXPECT_EQ(accepted->listener.on_confirm(confirmed->first).error(), out_of_order("握手已终局"));
}

// One run of the handshake with `mutate` applied to the bytes of the
// message it names; true when a link came up on both sides.
enum class Leg { Intro, Accept, Confirm };

// Builds a fresh Pair and a full handshake per call, so no replay entry or finished half is
// carried over from an earlier index. A refusal at an earlier step returns false at once.
bool run_with(Leg leg, size_t index, uint8_t flip) {
  Pair p;
  auto started = p.start();
  auto& intro = std::get<LanWire::Intro>(started.intro.body);
  if (leg == Leg::Intro) {
    Bytes* fields[] = {&intro.nonce_d, &intro.mac};
    // Treats the id, nonce_d and mac as one row of bytes, the last two being 32 bytes each. With
    // an id of 26 characters the row has 90 bytes: index 60 lies past the id, becomes 34, and so
    // picks fields[1][2], the third byte of the MAC.
    size_t i = index % (intro.from.size() + 64);
    if (i < intro.from.size()) {
      intro.from[i] = static_cast<char>(intro.from[i] ^ flip);
    } else {
      i -= intro.from.size();
      (*fields[i / 32])[i % 32] ^= flip;
    }
  }
  // The dialer's true key is handed over even when the id in the Intro was changed, so the refusal
  // cannot come from a missing key.
  auto accepted = p.accept(started.intro, p.dialer_pub);
  if (!accepted) return false;
  if (leg == Leg::Accept) {
    // The listener has already accepted at this point and holds its state; the change happens on
    // the way, and the dialer has to notice it.
    Bytes& blob = std::get<LanWire::Accept>(accepted->accept.body).blob;
    blob[index % blob.size()] ^= flip;
  }
  auto confirmed = started.dialer.on_accept(accepted->accept);
  if (!confirmed) return false;
  if (leg == Leg::Confirm) {
    Bytes& blob = std::get<LanWire::Confirm>(confirmed->first.body).blob;
    blob[index % blob.size()] ^= flip;
  }
  auto link = accepted->listener.on_confirm(confirmed->first);
  return link.ok();
}

TEST(LanHandshakeProperty, NoChangedByteAnywhereLetsALinkUp) {
  // Every byte position of each message, with a few different flips, so
  // that every place (nonces, MAC, id, nonce and tag of each seal, and the
  // ciphertext of every field inside) is hit.
  for (Leg leg : {Leg::Intro, Leg::Accept, Leg::Confirm}) {
    // For the two sealed messages the count must reach the length of the blob. A count that is too
    // large merely wraps round in run_with and repeats some bytes, but one that is too small would
    // leave the tail untested without failing. Adding a field to either message means raising it.
    const size_t positions = leg == Leg::Intro ? 26 + 64 : (leg == Leg::Accept ? 205 : 164);
    for (size_t i = 0; i < positions; ++i) {
      // One bit per position, moving with the index: byte 10 gets 1 << 2, which is 0x04. The value
      // is never zero, so the byte really changes.
      const uint8_t flip = static_cast<uint8_t>(1u << (i % 8));
      ASSERT_FALSE(run_with(leg, i, flip)) << "leg " << static_cast<int>(leg) << " byte " << i;
    }
  }
  // And the unchanged run does come up, so the loop above proves something.
  EXPECT_TRUE(run_with(Leg::Accept, 0, 0));
}

// The Accept the listener would send, rebuilt from chosen parts: what each
// wrong part does to the dialer.
TEST(LanHandshakeDialer, EachWrongPartOfAcceptGivesItsError) {
  // The reply is a plain function pointer, so that the table can hold lambdas, and these must not
  // capture. The helpers below are static for that reason: a lambda may use a static local without
  // capturing it.
  struct Case {
    const char* what;
    // Builds the reply from the dialer's nonce and the listener's parts.
    LanWire (*reply)(const Pair&, const Bytes& nonce_d);
    LanError expected;
  };
  // Sender and recipient are parameters because they belong to the context of the seal. Opening
  // with a different pair fails, which the swapped case relies on.
  static const auto seal_as = [](const Pair& p, std::string_view from, std::string_view to,
                                 const LanMsg& msg) {
    return crypto::seal_msg(p.k_acc, crypto::FrameCtx{kAccount, from, to, crypto::Domain::LanHandshake},
                            msg);
  };
  // Signs a transcript made from the same nonces that the message carries. A case with a wrong
  // nonce therefore still has a signature that fits its own content, and the expected error has to
  // come from the nonce check.
  static const auto signed_accept = [](const Pair& p, const Bytes& nonce_d, const Bytes& nonce_l,
                                       std::string_view role) {
    const Bytes tx = transcript(kAccount, kDialerId, kListenerId, nonce_d, nonce_l);
    const Signature sig = sign(p.listener_key, sig_payload(tx, role));
    return LanMsg{LanMsg::Accept{nonce_d, nonce_l, Bytes(sig.begin(), sig.end())}};
  };
  // The cases go from the outside inwards: kind of message, seal, plaintext, inner kind, nonces,
  // signature. The later ones keep the outer layers valid, since a broken seal would hide the
  // error they are after.
  const Case cases[] = {
      {"a Ping instead",
       [](const Pair&, const Bytes&) { return LanWire{LanWire::Ping{}}; },
       out_of_order("此刻只该收 Accept")},
      {"a blob of 39 bytes",
       [](const Pair&, const Bytes&) { return LanWire{LanWire::Accept{Bytes(39, 0)}}; },
       lan_error(LanErrorKind::SealedUnreadable)},
      {"sealed with sender and recipient swapped",
       [](const Pair& p, const Bytes& n) {
         // Content and signature are what the dialer wants; the direction alone is wrong. This is
         // the shape of a message the dialer itself could have sealed, so it must not open as one
         // from the listener.
         return LanWire{LanWire::Accept{
             seal_as(p, kDialerId, kListenerId, signed_accept(p, n, Bytes(32, 7), kListenerRole))}};
       },
       lan_error(LanErrorKind::SealedUnreadable)},
      {"a plaintext that is no LanMsg",
       [](const Pair& p, const Bytes&) {
         // seal_bytes takes raw bytes and so gets round the message encoder. The seal opens
         // properly and the failure comes from decoding what was inside.
         const Bytes junk = {0x01};
         return LanWire{LanWire::Accept{crypto::seal_bytes(
             p.k_acc, crypto::FrameCtx{kAccount, kListenerId, kDialerId, crypto::Domain::LanHandshake},
             junk)}};
       },
       out_of_order("lan 域密文里不是合法 LanMsg")},
      {"a Confirm inside",
       [](const Pair& p, const Bytes&) {
         // The filler nonce and signature do not matter, because the kind is refused before they
         // are looked at.
         return LanWire{LanWire::Accept{
             seal_as(p, kListenerId, kDialerId, LanMsg{LanMsg::Confirm{Bytes(32, 1), Bytes(64, 2)}})}};
       },
       out_of_order("lan 密文里不是 Accept")},
      {"nonce_d of 31 bytes",
       [](const Pair& p, const Bytes& n) {
         // A short nonce_d counts as a mismatch, while a short nonce_l further down is bad
         // material. The dialer has its own nonce_d to compare with, but for nonce_l it knows no
         // more than the length it must have.
         return LanWire{LanWire::Accept{seal_as(
             p, kListenerId, kDialerId, signed_accept(p, Bytes(n.begin(), n.end() - 1), Bytes(32, 7), kListenerRole))}};
       },
       lan_error(LanErrorKind::NonceMismatch)},
      {"another nonce_d",
       [](const Pair& p, const Bytes& n) {
         Bytes other = n;
         // Changing the last byte shows that the comparison reaches the end of the nonce.
         other[31] ^= 1;
         return LanWire{LanWire::Accept{
             seal_as(p, kListenerId, kDialerId, signed_accept(p, other, Bytes(32, 7), kListenerRole))}};
       },
       lan_error(LanErrorKind::NonceMismatch)},
      {"nonce_l of 31 bytes",
       [](const Pair& p, const Bytes& n) {
         return LanWire{LanWire::Accept{
             seal_as(p, kListenerId, kDialerId, signed_accept(p, n, Bytes(31, 7), kListenerRole))}};
       },
       bad_material("Accept.nonce_l 长度不是 32B")},
      {"sig_l of 63 bytes",
       [](const Pair& p, const Bytes& n) {
         // The signature is valid until its last byte is dropped, so the length is what fails
         // here. It is reported as a bad signature and not as bad material.
         LanMsg msg = signed_accept(p, n, Bytes(32, 7), kListenerRole);
         std::get<LanMsg::Accept>(msg.body).sig_l.pop_back();
         return LanWire{LanWire::Accept{seal_as(p, kListenerId, kDialerId, msg)}};
       },
       lan_error(LanErrorKind::BadSignature)},
      {"signed in the dialer's role",
       [](const Pair& p, const Bytes& n) {
         // Right key and right transcript, but the payload names the other role. Without the role
         // in the signed payload, a signature from one half could be passed off as coming from the
         // other.
         return LanWire{LanWire::Accept{
             seal_as(p, kListenerId, kDialerId, signed_accept(p, n, Bytes(32, 7), kDialerRole))}};
       },
       lan_error(LanErrorKind::BadSignature)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto started = p.start();
    // The dialer picks this nonce itself, so a reply that should get past the nonce check has to
    // be built after start, from the Intro it produced.
    const Bytes nonce_d = std::get<LanWire::Intro>(started.intro.body).nonce_d;
    const auto result = started.dialer.on_accept(c.reply(p, nonce_d));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected) << result.error().text();
    // Finished by the failure as well.
    EXPECT_EQ(started.dialer.on_accept(c.reply(p, nonce_d)).error(), out_of_order("握手已终局"));
  }
}

// The mirror of the dialer's test. A real accept has to run first, because the Confirm answers a
// nonce and a transcript that exist once the listener has accepted.
TEST(LanHandshakeListener, EachWrongPartOfConfirmGivesItsError) {
  struct Case {
    const char* what;
    LanWire (*reply)(const Pair&, const LanListener&);
    LanError expected;
  };
  static const auto seal_as = [](const Pair& p, std::string_view from, std::string_view to,
                                 const LanMsg& msg) {
    return crypto::seal_msg(p.k_acc, crypto::FrameCtx{kAccount, from, to, crypto::Domain::LanHandshake},
                            msg);
  };
  // The signature covers the listener's own transcript, whatever nonce_l is passed in. A wrong
  // nonce_l thus leaves the signature valid, and the error must come from comparing the nonce.
  static const auto signed_confirm = [](const Pair& p, const LanListener& l, const Bytes& nonce_l) {
    const Signature sig = sign(p.dialer_key, sig_payload(*l.transcript, kDialerRole));
    return LanMsg{LanMsg::Confirm{nonce_l, Bytes(sig.begin(), sig.end())}};
  };
  const Case cases[] = {
      {"a Pong instead", [](const Pair&, const LanListener&) { return LanWire{LanWire::Pong{}}; },
       out_of_order("此刻只该收 Confirm")},
      {"sealed with sender and recipient swapped",
       [](const Pair& p, const LanListener& l) {
         const Bytes nonce_l(l.nonce_l.begin(), l.nonce_l.end());
         return LanWire{LanWire::Confirm{seal_as(p, kListenerId, kDialerId, signed_confirm(p, l, nonce_l))}};
       },
       lan_error(LanErrorKind::SealedUnreadable)},
      {"an Accept inside",
       [](const Pair& p, const LanListener&) {
         // The zero-filled fields have their proper lengths, so it is the inner kind that gets
         // this message refused.
         return LanWire{LanWire::Confirm{seal_as(
             p, kDialerId, kListenerId, LanMsg{LanMsg::Accept{Bytes(32), Bytes(32), Bytes(64)}})}};
       },
       out_of_order("lan 密文里不是 Confirm")},
      {"another nonce_l",
       [](const Pair& p, const LanListener& l) {
         Bytes nonce_l(l.nonce_l.begin(), l.nonce_l.end());
         nonce_l[0] ^= 1;
         return LanWire{LanWire::Confirm{seal_as(p, kDialerId, kListenerId, signed_confirm(p, l, nonce_l))}};
       },
       lan_error(LanErrorKind::NonceMismatch)},
      {"signed by another key",
       [](const Pair& p, const LanListener& l) {
         const Bytes nonce_l(l.nonce_l.begin(), l.nonce_l.end());
         // Role and transcript are the dialer's, the key is not. It fails because the listener
         // verifies with the public key that was handed to accept.
         const Signature sig = sign(p.listener_key, sig_payload(*l.transcript, kDialerRole));
         return LanWire{LanWire::Confirm{seal_as(p, kDialerId, kListenerId,
                                                 LanMsg{LanMsg::Confirm{nonce_l, Bytes(sig.begin(), sig.end())}})}};
       },
       lan_error(LanErrorKind::BadSignature)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto started = p.start();
    auto accepted = p.accept(started.intro, p.dialer_pub);
    ASSERT_TRUE(accepted.ok());
    // Built once, before on_confirm, as it reads the nonce and transcript held by the listener.
    // The very same message is then sent twice, and the second answer shows that a failure ends
    // the listener too.
    const LanWire reply = c.reply(p, accepted->listener);
    const auto result = accepted->listener.on_confirm(reply);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected) << result.error().text();
    EXPECT_EQ(accepted->listener.on_confirm(reply).error(), out_of_order("握手已终局"));
  }
}

// One Pair serves the whole test, so its cache fills up as the lines go on and their order is part
// of what is tested.
TEST(LanHandshakeIntro, ResolutionAndAcceptChecksInTheirOrder) {
  Pair p;
  auto started = p.start();
  const auto& intro = std::get<LanWire::Intro>(started.intro.body);
  const IntroFacts facts{intro.from, intro.nonce_d, intro.mac};

  // Another account key, another listener id: no match; the same space
  // registered twice: ambiguous; none registered: no match.
  const LanAdmit other_key{"s", kAccount, p.dialer_key, p.listener_key, kListenerId};
  // Has the right account key but names the dialer's id as the listener. That it does not match
  // shows that an Intro is bound to the listener it was made for.
  const LanAdmit other_id{"s", kAccount, p.k_acc, p.listener_key, kDialerId};
  const LanAdmit mine = p.admit();
  const std::vector<LanAdmit> none;
  EXPECT_EQ(resolve_intro(none, facts).error(), lan_error(LanErrorKind::IntroNoMatch));
  EXPECT_EQ(resolve_intro(std::vector{other_key, other_id}, facts).error(),
            lan_error(LanErrorKind::IntroNoMatch));
  // Two matching entries are refused; resolution does not settle for the first.
  EXPECT_EQ(resolve_intro(std::vector{mine, mine}, facts).error(),
            lan_error(LanErrorKind::IntroAmbiguous));
  const auto found = resolve_intro(std::vector{other_key, mine, other_id}, facts);
  ASSERT_TRUE(found.ok());
  // The position counts from zero in the list that was passed in, so the middle entry of three is
  // 1.
  EXPECT_EQ(found->position, 1u);

  // Unknown key first, then the same Intro again is a replay.
  EXPECT_EQ(p.accept(started.intro, std::nullopt).error(), lan_error(LanErrorKind::PeerKeyUnknown));
  // The key is known this time, yet the Intro is refused: the earlier attempt had registered its
  // nonce although it failed. A dialer turned away for an unknown key therefore needs a new Intro.
  EXPECT_EQ(p.accept(started.intro, p.dialer_pub).error(), lan_error(LanErrorKind::IntroReplayed));
  // A live link refuses a fresh Intro.
  EXPECT_EQ(p.accept(p.start().intro, p.dialer_pub, true).error(), lan_error(LanErrorKind::LinkExists));

  // An Intro from the listener's own id, with a valid MAC.
  auto own = LanDialer::start(kAccount, p.k_acc, p.listener_key, kListenerId, kListenerId, p.listener_pub);
  EXPECT_EQ(p.accept(own.intro, p.dialer_pub).error(), out_of_order("Intro.from 是本机 device_id"));

  // A resolution handed over for a changed MAC is rechecked by accept.
  ResolvedIntro forged = *found;
  forged.mac[0] ^= 1;
  // Calls the listener directly, since Pair::accept would resolve the wire message afresh and lose
  // the changed MAC. The nonce is already registered by now, so getting IntroNoMatch and not
  // IntroReplayed shows that the MAC is checked before the cache.
  EXPECT_EQ(LanListener::accept(forged, p.dialer_pub, false, p.cache, p.now_ms).error(),
            lan_error(LanErrorKind::IntroNoMatch));
}

// Time is passed in as milliseconds, so no waiting is needed. An entry lives 600,000 ms:
// registered at 0, it still refuses at 599,999, and that refused attempt does not prolong it.
TEST(LanHandshakeDupCache, ExpiresFillsAndSaturates) {
  DupCache cache;
  const Bytes nonce(32, 1);
  ASSERT_TRUE(cache.check_and_register("A", nonce, 0).ok());
  EXPECT_EQ(cache.check_and_register("A", nonce, 599'999).error(), lan_error(LanErrorKind::IntroReplayed));
  // At the expiry itself the entry is gone.
  EXPECT_TRUE(cache.check_and_register("A", nonce, 600'000).ok());

  // 1,024 live entries refuse the next; once they expire, none refuses.
  DupCache full;
  for (uint32_t i = 0; i < DupCache::kMaxEntries; ++i) {
    Bytes n(32, 0);
    // Spreads the counter over two bytes, as one byte would repeat after 256 rounds and be taken
    // for a replay. For i = 300 the bytes are 44 and 1.
    n[0] = static_cast<uint8_t>(i);
    n[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(full.check_and_register("B", n, 10).ok());
  }
  // The nonce is new to this cache, so the refusal is about space. A full cache turns newcomers
  // away and does not drop a live entry, since dropping one would let its Intro be replayed.
  EXPECT_EQ(full.check_and_register("C", nonce, 11).error(), lan_error(LanErrorKind::ReplayCacheFull));
  EXPECT_TRUE(full.check_and_register("C", nonce, 600'010).ok());

  // An expiry near the largest value stays at it.
  DupCache late;
  // Plain addition would wrap: UINT64_MAX - 5 plus 600,000 gives 599,994, an expiry far in the
  // past, and the replay below would be let through.
  ASSERT_TRUE(late.check_and_register("A", nonce, UINT64_MAX - 5).ok());
  EXPECT_EQ(late.expiry.begin()->second, UINT64_MAX);
  EXPECT_EQ(late.check_and_register("A", nonce, UINT64_MAX - 1).error(),
            lan_error(LanErrorKind::IntroReplayed));
}

TEST(LanHandshakeVerify, RefusesBadKeysAndSignatures) {
  Pair p;
  const Bytes payload = {1, 2, 3};
  const Signature good = sign(p.dialer_key, payload);
  // The untouched signature must pass first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(verify(p.dialer_pub, payload, good).ok());
  Bytes bad_s(good.begin(), good.end());
  // S fills the last 32 bytes with the lowest byte first, so byte 63 is its highest. The group
  // order lies just above 2^252, and setting the top four bits takes S well past it.
  bad_s[63] |= 0xF0;  // S far above the group order: not canonical
  const Bytes32 identity_key = {1};  // the neutral element: small order
  Bytes32 not_a_point{};
  // Without the sign bit this reads as 2^255 - 1, which is above the field prime 2^255 - 19.
  not_a_point.fill(0xFF);
  EXPECT_EQ(verify(p.dialer_pub, payload, bad_s).error(), lan_error(LanErrorKind::BadSignature));
  EXPECT_EQ(verify(identity_key, payload, good).error(), lan_error(LanErrorKind::BadSignature));
  EXPECT_EQ(verify(not_a_point, payload, good).error(), lan_error(LanErrorKind::BadSignature));
  EXPECT_EQ(verify(p.dialer_pub, payload, Bytes(good.begin(), good.end() - 1)).error(),
            lan_error(LanErrorKind::BadSignature));
}

}  // namespace
}  // namespace quorvel::sync::lan
