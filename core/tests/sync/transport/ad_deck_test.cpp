// The LAN advertisement deck on a real space file and engine: this
// device's advertisement and its sequence number, the absorption of a
// peer's (stored, answered, refused, conflicting), the key-missing Hello,
// the dial round's announcement of a changed listener, and these through
// the router over the test carrier.
#include "sync/transport/lan/ad_deck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/engine/msg_domain.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/lan_net/dialer.h"
#include "sync/transport/deck_fixture.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/lan/lan_dial_tick.h"
#include "sync/transport/common/peer_ads.h"

namespace quorvel::sync::transport {
namespace {

using engine::Msg;
using engine::Outputs;
using engine::Route;
using testing::DeckDevices;
using testing::must;
using testing::must_ok;

// The sender in the tests with a single device. No second device stands behind this id, so its
// advertisements are built by hand.
const std::string kPeer = "01HPEER0000000000000000001";

// Equal seed bytes give the same public key and different bytes another one, so ad_of(2, 6)
// against a stored key 1 plays a peer whose identity key changed.
std::vector<uint8_t> key_of(unsigned char seed_byte) {
  std::array<unsigned char, 32> seed{};
  seed.fill(seed_byte);
  const std::array<unsigned char, 32> key = pubkey_of(seed);
  return {key.begin(), key.end()};
}

lan::LanAd ad_of(unsigned char key, uint64_t seq, uint16_t port = 24618) {
  return lan::LanAd{key_of(key), seq, lan::LanListen{port, {"10.1.2.20"}}};
}

// The false is the key_conflict mark and the final 1 the received_at time, which a record written
// by the deck replaces with its own.
lan::LanPeerAd stored_ad(unsigned char key, uint64_t seq) {
  return lan::LanPeerAd{key_of(key), false, seq, lan::LanListen{24618, {"10.1.2.20"}}, 1};
}

// Whether `outputs` hold this device's Hello to `peer` over the relay.
bool hello_to(const Outputs& outputs, const std::string& peer) {
  // Stops at the first match, so true does not rule out further outputs; tests that need silence
  // check empty() as well.
  for (const engine::Output& output : outputs) {
    const auto* send = std::get_if<engine::output::Send>(&output);
    if (send && send->to == peer && send->route == Route::Relay &&
        std::holds_alternative<Msg::Hello>(send->msg.body)) {
      return true;
    }
  }
  return false;
}

// One device with a relay session of its own (its writer keeps nothing)
// and the deck's view over it.
struct AdRig {
  DeckDevices devices{1};
  std::unique_ptr<RelaySession> relay;

  explicit AdRig(bool lan_on = true) { new_session(lan_on); }
  // A new session forgets what was advertised, who was answered and which warnings were shown. The
  // database, slot and status belong to the device and stay as they are.
  void new_session(bool lan_on = true) {
    relay = std::make_unique<RelaySession>([](sync_proto::ClientMsg) { return Status{}; }, lan_on);
  }
  testing::DeckNode& node() { return devices.carrier.node(0); }
  const std::string& self() { return node().cfg.device_id; }
  // Builds a new deck for each call, so anything that must last between calls has to live in the
  // session's face, the slot or the database. It also picks up the session that new_session put in
  // place.
  ad_deck::AdDeck ads() {
    testing::DeckNode& n = node();
    return ad_deck::AdDeck{n.db, n.status, n.events.sender, n.cfg, *n.slot, relay->face};
  }

  // Takes the database mutex itself, as store, put_meta and meta do, so none of them may be called
  // while the test holds that mutex.
  std::optional<lan::LanPeerAd> stored(const std::string& peer) {
    std::lock_guard lock(node().db->mutex);
    return must(read_peer_ad(node().db->value, peer));
  }
  // Writes the row directly, past the rules of absorption: no answer, no limit on the number of
  // peers, no key comparison.
  void store(const std::string& peer, const lan::LanPeerAd& ad) {
    std::lock_guard lock(node().db->mutex);
    must_ok(write_peer_ad(node().db->value, peer, ad));
  }
  void put_meta(const std::string& key, const std::string& value) {
    std::lock_guard lock(node().db->mutex);
    must_ok(meta_put(node().db->value, key, value));
  }
  std::optional<std::string> meta(const std::string& key) {
    std::lock_guard lock(node().db->mutex);
    return must(meta_get(node().db->value, key));
  }
  SyncStatus status() { return devices.status(0); }
  void clear_warning() {
    // Lets a later check tell a warning shown again from one that was merely left over.
    set_status(node().status, node().events.sender, [](SyncStatus& s) { s.lan_warning.reset(); });
  }
};

// ============================================== this device's advertisement

TEST(AdDeckLocalAdTest, TheSequenceNumberHoldsWhileTheListenerStaysAndAdvancesWhenItChanges) {
  AdRig rig;
  const std::vector<uint8_t> own_key = [&] {
    const auto key = pubkey_of(rig.node().cfg.device_key.view());
    return std::vector<uint8_t>(key.begin(), key.end());
  }();
  // The steps run in order on one rig, and each listener is compared with that of the step before.
  // From 24618 to 24619 the number goes from 2 to 3. Swapping two addresses counts as a change
  // too.
  struct Step {
    const char* what;
    std::optional<lan::LanListen> listen;
    bool new_session;
    uint64_t seq;
  } steps[] = {
      {"the first Hello of a session takes a number", std::nullopt, false, 1},
      {"no listener still: the same one", std::nullopt, false, 1},
      {"a listener appears", lan::LanListen{24618, {"10.1.2.7"}}, false, 2},
      {"the same listener", lan::LanListen{24618, {"10.1.2.7"}}, false, 2},
      {"another port", lan::LanListen{24619, {"10.1.2.7"}}, false, 3},
      {"another address", lan::LanListen{24619, {"10.1.2.8", "10.1.2.9"}}, false, 4},
      {"the same addresses in another order", lan::LanListen{24619, {"10.1.2.9", "10.1.2.8"}},
       false, 5},
      {"one more address", lan::LanListen{24619, {"10.1.2.9", "10.1.2.8", "10.1.3.1"}}, false, 6},
      {"the listener goes", std::nullopt, false, 7},
      {"a new session takes a new number for the same listener", std::nullopt, true, 8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The listener stays absent across this step, so the move from 7 to 8 comes from the new
    // session alone.
    if (step.new_session) rig.new_session();
    rig.node().slot->own_listen = step.listen;
    std::optional<lan::LanAd> ad = rig.ads().local_lan_ad();
    ASSERT_TRUE(ad);
    EXPECT_EQ(*ad, (lan::LanAd{own_key, step.seq, step.listen}));
    // The row must already hold the number that was handed out; that is how the next session goes
    // on at 8 instead of starting again at 1.
    EXPECT_EQ(rig.meta("lan_ad_seq"), std::to_string(step.seq));
  }
}

TEST(AdDeckLocalAdTest, NoAdvertisementWithLanOffOrWhenTheSequenceCannotAdvance) {
  {
    SCOPED_TRACE("lan_on false: none, and no number is taken");
    AdRig rig(false);
    EXPECT_EQ(rig.ads().local_lan_ad(), std::nullopt);
    EXPECT_EQ(rig.meta("lan_ad_seq"), std::nullopt);
  }
  {
    SCOPED_TRACE("at the largest number: none for the rest of the session, and why");
    AdRig rig;
    // This is 2^64 - 1, the largest uint64_t. One more would wrap to 0, and peers that stored a
    // higher number would take every later advertisement for an old one.
    rig.put_meta("lan_ad_seq", "18446744073709551615");
    EXPECT_EQ(rig.ads().local_lan_ad(), std::nullopt);
    const char* text = "lan_ad_seq 已到 u64::MAX:本设备局域网通告停用(绝不回绕)";
    EXPECT_EQ(rig.status().lan_warning, text);
    EXPECT_TRUE(rig.relay->face.ads_off);
    // Even once the row could advance again, the session stays silent.
    rig.put_meta("lan_ad_seq", "3");
    rig.clear_warning();
    // With the row at 3 the number 4 would be available, so the empty result shows that ads_off
    // decides and the row is not consulted again.
    EXPECT_EQ(rig.ads().local_lan_ad(), std::nullopt);
    EXPECT_EQ(rig.meta("lan_ad_seq"), "3");
    EXPECT_EQ(rig.status().lan_warning, std::nullopt);
  }
}

// ================================================== absorbing a peer's one

TEST(AdDeckAbsorbTest, WhatOneAdvertisementDoes) {
  struct Case {
    const char* what;
    bool lan_on;
    std::optional<lan::LanPeerAd> before;  // of kPeer
    bool from_self;
    lan::LanAd ad;
    // via_lan tells by which route the advertisement came, to_me whether it was addressed to this
    // device or broadcast to all.
    bool via_lan;
    bool to_me;
    std::optional<lan::LanPeerAd> after;  // of the sender; received_at not compared
    bool answered;
    std::optional<std::string> warning;
  };
  // Key 1 at number 5 is the base of the table: 4 is older, 5 a repeat and 6 newer.
  const lan::LanPeerAd known = stored_ad(1, 5);
  lan::LanPeerAd conflicted = known;
  conflicted.key_conflict = true;
  lan::LanPeerAd short_key_ad;
  // Storing needs the relay route, a valid key and port, the first key seen and a number above the
  // stored one. An answer needs the relay route and either a first-time peer or a message to this
  // device. The two stale broadcasts use port 9, so a record that was wrongly overwritten would
  // differ from the known one.
  const Case cases[] = {
      {"this device's own id is ignored", true, std::nullopt, true, ad_of(1, 1), false, true,
       std::nullopt, false, std::nullopt},
      {"lan_on false absorbs nothing", false, std::nullopt, false, ad_of(1, 1), false, true,
       std::nullopt, false, std::nullopt},
      {"a first-time peer is stored and answered even to all", true, std::nullopt, false,
       ad_of(1, 1), false, false, stored_ad(1, 1), true, std::nullopt},
      {"a first-time peer over LAN is not taken", true, std::nullopt, false, ad_of(1, 1), true,
       true, std::nullopt, false, std::nullopt},
      {"a known peer's newer one to all is stored, not answered", true, known, false, ad_of(1, 6),
       false, false, stored_ad(1, 6), false, std::nullopt},
      {"a known peer's newer one to me is stored and answered", true, known, false, ad_of(1, 6),
       false, true, stored_ad(1, 6), true, std::nullopt},
      {"a repeated number changes and shows nothing", true, known, false, ad_of(1, 5, 9), false,
       false, known, false, std::nullopt},
      {"an older number changes and shows nothing", true, known, false, ad_of(1, 4, 9), false,
       false, known, false, std::nullopt},
      {"an older number to me is still answered", true, known, false, ad_of(1, 4), false, true,
       known, true, std::nullopt},
      {"a newer one over LAN is not taken nor answered", true, known, false, ad_of(1, 9), true,
       true, known, false, std::nullopt},
      {"another key keeps the first, marked conflicting", true, known, false, ad_of(2, 6), false,
       false, conflicted, false, std::nullopt},
      {"a key that is no Ed25519 key is refused, not answered", true, std::nullopt, false,
       lan::LanAd{std::vector<uint8_t>(31, 1), 1, std::nullopt}, false, true, std::nullopt, false,
       kPeer + ":局域网通告不合法:通告公钥长度不是 32B"},
      {"port 0 is refused", true, known, false, ad_of(1, 6, 0), false, false, known, false,
       kPeer + ":局域网通告不合法:通告端口为 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A rig per case, so the limit of one answer per peer and session never carries over from an
    // earlier row.
    AdRig rig(c.lan_on);
    if (c.before) rig.store(kPeer, *c.before);
    const std::string from = c.from_self ? rig.self() : kPeer;
    const Outputs outputs = rig.ads().absorb_lan_ad(from, c.ad, c.via_lan, c.to_me);
    EXPECT_EQ(hello_to(outputs, from), c.answered);
    // Where no answer is due, nothing at all may be sent, not even a message to someone else.
    if (!c.answered) {
      EXPECT_TRUE(outputs.empty());
    }
    std::optional<lan::LanPeerAd> after = rig.stored(from);
    // A record written now carries the time it was received.
    if (after && c.after && c.after != c.before) after->received_at = c.after->received_at;
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(rig.status().lan_warning, c.warning);
    // Reads as: the list of disabled peers is empty exactly when the expected record has no
    // conflict mark.
    EXPECT_TRUE(rig.status().lan_disabled.empty() == !(c.after && c.after->key_conflict));
  }
}

TEST(AdDeckAbsorbTest, AHelloToThisDeviceIsAnsweredOncePerPeerPerSession) {
  AdRig rig;
  const std::string other = "01HPEER0000000000000000002";
  rig.store(kPeer, stored_ad(1, 5));
  rig.store(other, stored_ad(3, 5));
  // The number 5 equals the stored one, so the answer comes from being addressed and not from any
  // news in the advertisement.
  EXPECT_TRUE(hello_to(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 5), false, true), kPeer));
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 5), false, true).empty());
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 6), false, true).empty())
      << "stored, not answered again";
  EXPECT_EQ(rig.stored(kPeer)->ad_seq, 6u);
  EXPECT_TRUE(hello_to(rig.ads().absorb_lan_ad(other, ad_of(3, 5), false, true), other))
      << "each peer once";
  rig.new_session();
  // The database already holds 6, so only the session's own memory of whom it answered can explain
  // this second answer.
  EXPECT_TRUE(hello_to(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 6), false, true), kPeer));
}

// Regression: the relay refuses a Send to a device that left the account
// as "unknown_device", which ends the session; an advertisement of a
// removed device that was still on its way made the admin reconnect.
TEST(AdDeckAbsorbTest, ADeviceTheRosterLeavesOutIsSentNoHello) {
  AdRig rig;
  // The set names one other device, which leaves out both kPeer and the id ending in 3 used below.
  rig.node().slot->roster_gate->gate.allowed = lan::DeviceSet{"01HPEER0000000000000000002"};
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 1), false, true).empty())
      << "first time, to me";
  EXPECT_EQ(rig.stored(kPeer)->ad_seq, 1u) << "its advertisement is still kept";
  // Still silent, and the suppressed answer must not count as given, or the reply after the roster
  // change below would be missing.
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 2), false, true).empty());
  // The same holds for the key-missing Hello: holding it back must not use up the one this session
  // may send.
  EXPECT_TRUE(rig.ads().lan_hello_if_key_missing("01HPEER0000000000000000003").empty());
  EXPECT_EQ(rig.status().lan_warning, std::nullopt);
  // Back in the roster, it is answered (this session had not answered it).
  rig.node().slot->roster_gate->gate.allowed.reset();
  // The peer is known by now, so this answer rests on the message being addressed to this device
  // and not on a first meeting.
  EXPECT_TRUE(hello_to(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 2), false, true), kPeer));
  EXPECT_TRUE(hello_to(rig.ads().lan_hello_if_key_missing("01HPEER0000000000000000003"),
                       "01HPEER0000000000000000003"));
}

TEST(AdDeckAbsorbTest, AtMost64PeersAreStoredAndTheKnownOnesStillUpdate) {
  AdRig rig;
  // Two padded digits give the distinct ids 00 to 63, which fill the store exactly to its limit.
  auto id_of = [](int n) { return fmt::format("01HPEER00000000000000000{:02d}", n); };
  for (int n = 0; n < 64; ++n) rig.store(id_of(n), stored_ad(1, 5));
  const std::string newcomer = "01HPEER0000000000000000X65";
  // A first-time peer is normally stored and answered even on a broadcast; a full store stops
  // both.
  EXPECT_TRUE(rig.ads().absorb_lan_ad(newcomer, ad_of(4, 1), false, false).empty());
  EXPECT_EQ(rig.stored(newcomer), std::nullopt);
  EXPECT_EQ(rig.status().lan_warning,
            newcomer + ":局域网通告缓存已满(64 条):新对端的直连不可用,中转同步照常");
  rig.clear_warning();
  // An update replaces an existing row, so the limit does not apply: the count below is still 64.
  EXPECT_TRUE(rig.ads().absorb_lan_ad(id_of(7), ad_of(1, 6), false, false).empty());
  EXPECT_EQ(rig.stored(id_of(7))->ad_seq, 6u);
  EXPECT_EQ(rig.status().lan_warning, std::nullopt);
  // count_peer_ads works on the bare connection and needs the mutex held by the caller. It comes
  // last because the rig's helpers take the same mutex.
  std::lock_guard lock(rig.node().db->mutex);
  EXPECT_EQ(must(count_peer_ads(rig.node().db->value)), 64);
}

TEST(AdDeckAbsorbTest, AKeyConflictIsToastedOnceListedAndEveryLaterAdvertisementIgnored) {
  AdRig rig;
  rig.store(kPeer, stored_ad(1, 5));
  // Takes out the events queued so far, so that the toasts read below come from the advertisements
  // that follow.
  rig.devices.events(0);
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(2, 6), false, false).empty());
  // A third key is a new mismatch, yet it must not raise a second toast.
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(3, 7), false, false).empty());
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 8), false, false).empty())
      << "even its first key";
  EXPECT_EQ(rig.devices.toasts(0),
            std::vector<std::string>{fmt::format(
                "设备 {} 的局域网身份钥与首次记下的不一致,已停用与它的直连(需人工核查)", kPeer)});
  EXPECT_EQ(rig.status().lan_disabled, std::vector<std::string>{kPeer});
  // The record keeps key 1 and number 5: none of 6, 7 and 8 moved it, not even the one that came
  // with the first key.
  lan::LanPeerAd conflicted = stored_ad(1, 5);
  conflicted.key_conflict = true;
  EXPECT_EQ(rig.stored(kPeer), conflicted);
  EXPECT_EQ(rig.status().lan_warning, std::nullopt);
  // Even when the row lost its mark meanwhile (a restored file), the same
  // session toasts no second time.
  rig.store(kPeer, stored_ad(1, 5));
  // The conflict is found and marked afresh, while the toast stays away. The memory of having
  // toasted therefore belongs to the session and not to the row.
  rig.ads().absorb_lan_ad(kPeer, ad_of(2, 6), false, false);
  EXPECT_TRUE(rig.stored(kPeer)->key_conflict);
  EXPECT_TRUE(rig.devices.toasts(0).empty());
  EXPECT_EQ(rig.status().lan_disabled, std::vector<std::string>{kPeer});
  // The peers listed stay in order when another one joins.
  const std::string earlier = "01HPEER0000000000000000000";
  // This id ends in 0 and kPeer in 1, so it must be listed first although it joined later; simply
  // appending it would fail the check.
  rig.store(earlier, stored_ad(1, 5));
  rig.ads().absorb_lan_ad(earlier, ad_of(2, 6), false, false);
  EXPECT_EQ(rig.status().lan_disabled, (std::vector<std::string>{earlier, kPeer}));
}

TEST(AdDeckAbsorbTest, ADamagedStoredRowIsShownOncePerPeerPerSession) {
  AdRig rig;
  const std::string other = "01HPEER0000000000000000002";
  // "abc" fails for its odd length. "zz" has an even length but no hex digits; the message is
  // worded alike for both and gives the number of characters.
  rig.put_meta("lan_peer:" + kPeer, "abc");
  rig.put_meta("lan_peer:" + other, "zz");
  // The id appears twice: once as the prefix that names the peer, once inside the read error
  // itself.
  const std::string text =
      kPeer + ":" + kPeer + " 的局域网通告缓存不是 hex:不是偶数长度的 hex:3 字符";
  // Addressed to this device and carrying a newer number, it would be stored and answered if the
  // row could be read. A failed read ends the absorption with neither.
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 6), false, true).empty());
  EXPECT_EQ(rig.status().lan_warning, text);
  rig.clear_warning();
  EXPECT_TRUE(rig.ads().absorb_lan_ad(kPeer, ad_of(1, 7), false, true).empty());
  EXPECT_EQ(rig.status().lan_warning, std::nullopt) << "once per peer";
  // The other peer's damage is still shown, so the limit is kept for each peer and is not a single
  // flag for the session.
  rig.ads().absorb_lan_ad(other, ad_of(1, 6), false, false);
  EXPECT_EQ(rig.status().lan_warning,
            other + ":" + other + " 的局域网通告缓存不是 hex:不是偶数长度的 hex:2 字符");
  EXPECT_EQ(rig.meta("lan_peer:" + kPeer), "abc") << "a damaged row is never rewritten by a read";
  rig.new_session();
  rig.clear_warning();
  rig.ads().absorb_lan_ad(kPeer, ad_of(1, 7), false, true);
  EXPECT_EQ(rig.status().lan_warning, text) << "once more in the next session";
}

TEST(AdDeckAbsorbTest, APeerNewlyLearntMakesTheDialersNextRoundDueNow) {
  AdRig rig;
  // A fixed clock lets "due now" be checked as an exact equality.
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(3));
  lan_net::DialerEnv env;
  // The stubs keep the dialer away from the network: spawning starts no task, there are no local
  // subnets, and the time and random values are constant.
  env.spawn = [](lan_net::DialBound, std::string, lan::Bytes32, std::vector<lan::DialCandidate>) {
    return lan_net::TaskHandle();
  };
  env.now = [now] { return now; };
  env.wall_ms = [] { return uint64_t{1}; };
  env.subnets = []() -> Result<std::vector<lan::LocalSubnet>> {
    return std::vector<lan::LocalSubnet>{};
  };
  env.random32 = [] { return uint32_t{0}; };
  rig.node().slot->dialer.emplace(std::nullopt, env);
  rig.store(kPeer, stored_ad(1, 5));
  // A repeat of number 5 stores nothing and must leave the dialer without a due time. Only the 6
  // below is stored, and it sets the next round to the dialer's own current time.
  rig.ads().absorb_lan_ad(kPeer, ad_of(1, 5), false, false);
  EXPECT_EQ(rig.node().slot->dialer->next_round(), std::nullopt) << "nothing new";
  rig.ads().absorb_lan_ad(kPeer, ad_of(1, 6), false, false);
  EXPECT_EQ(rig.node().slot->dialer->next_round(), now);
}

// ==================================================== the key-missing Hello

TEST(AdDeckKeyMissingTest, APeerWithoutAStoredAdvertisementIsSentOneHelloPerSession) {
  {
    SCOPED_TRACE("none stored: one Hello, then nothing more this session");
    AdRig rig;
    EXPECT_TRUE(hello_to(rig.ads().lan_hello_if_key_missing(kPeer), kPeer));
    // Still nothing is stored for the peer, so the silence comes from the session's memory and not
    // from the row.
    EXPECT_TRUE(rig.ads().lan_hello_if_key_missing(kPeer).empty());
    rig.new_session();
    EXPECT_TRUE(hello_to(rig.ads().lan_hello_if_key_missing(kPeer), kPeer));
  }
  {
    SCOPED_TRACE("stored, or lan_on false: nothing");
    AdRig rig;
    rig.store(kPeer, stored_ad(1, 5));
    EXPECT_TRUE(rig.ads().lan_hello_if_key_missing(kPeer).empty());
    // Has a database of its own without a record for the peer, so that lan_on is the one reason
    // left for the silence.
    AdRig off(false);
    EXPECT_TRUE(off.ads().lan_hello_if_key_missing(kPeer).empty());
  }
  {
    SCOPED_TRACE("a row that cannot be read: shown once, and tried again at the next report");
    AdRig rig;
    rig.put_meta("lan_peer:" + kPeer, "abc");
    // A failed read is not taken for "none stored": no Hello goes out, and the one allowed for
    // this session is not used up, as the last check shows.
    EXPECT_TRUE(rig.ads().lan_hello_if_key_missing(kPeer).empty());
    EXPECT_EQ(rig.status().lan_warning,
              kPeer + ":" + kPeer + " 的局域网通告缓存不是 hex:不是偶数长度的 hex:3 字符");
    {
      std::lock_guard lock(rig.node().db->mutex);
      // An underscore matches any character in LIKE, so it is escaped. SQLite sees lan\_peer:%
      // with the backslash as escape character; C++ needs each backslash doubled.
      must_ok(rig.node().db->value.exec(
          "DELETE FROM sync_meta WHERE key LIKE 'lan\\_peer:%' ESCAPE '\\'"));
    }
    EXPECT_TRUE(hello_to(rig.ads().lan_hello_if_key_missing(kPeer), kPeer));
  }
}

// ====================================== the dial round's announcement

// The dial round announces the listener with a broadcast Hello only when
// it changed since the session last advertised it. The rig's slot has no
// seat and no dialer, so the round keeps the listener the case sets.
TEST(LanDialTickTest, AChangedListenerIsAnnouncedWithABroadcastHello) {
  // All three differ by exactly one thing from the base: the port, or the order of the same two
  // addresses. The comparison respects that order, as the numbering of advertisements does.
  const lan::LanListen listen{24618, {"10.1.2.7", "10.1.2.8"}};
  const lan::LanListen other_port{24619, {"10.1.2.7", "10.1.2.8"}};
  const lan::LanListen other_order{24618, {"10.1.2.8", "10.1.2.7"}};
  // What the session advertised last: nothing yet, or a listener that may
  // itself be absent.
  using Advertised = std::optional<std::optional<lan::LanListen>>;
  // The outer optional is empty: this session has not advertised at all, which differs from having
  // advertised that there is no listener.
  const Advertised nothing_yet;
  // in_place fills the outer optional with an empty inner one. Initialising it from std::nullopt
  // would leave the outer one empty and make it the same as nothing_yet.
  const Advertised absent{std::in_place};
  struct Case {
    const char* what;
    bool face;
    bool lan_on;
    bool ads_off;
    Advertised advertised;
    std::optional<lan::LanListen> current;
    bool engine;
    // A Hello needs a face, an engine, LAN on and advertising not switched off, and then a
    // difference from what was last advertised. A first round without a listener still announces,
    // since nothing_yet is not equal to an advertised absence.
    bool hello;
  } cases[] = {
      {"no face (offline): never", false, true, false, nothing_yet, listen, true, false},
      {"the same listener: no change", true, true, false, Advertised(listen), listen, true, false},
      {"two absent listeners: no change", true, true, false, absent, std::nullopt, true, false},
      {"the first round of a session", true, true, false, nothing_yet, listen, true, true},
      {"the first round of a session, not listening", true, true, false, nothing_yet, std::nullopt,
       true, true},
      {"absent to present", true, true, false, absent, listen, true, true},
      {"present to absent", true, true, false, Advertised(listen), std::nullopt, true, true},
      {"another port", true, true, false, Advertised(listen), other_port, true, true},
      {"the addresses in another order", true, true, false, Advertised(listen), other_order, true,
       true},
      {"advertising switched off for the session", true, true, true, nothing_yet, listen, true,
       false},
      {"LAN off for the session", true, false, false, nothing_yet, listen, true, false},
      {"no engine, though the listener changed", true, true, false, Advertised(listen), other_port,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdRig rig(c.lan_on);
    AdFace& face = rig.relay->face;
    face.ads_off = c.ads_off;
    // The pair is the sequence number and the listener it was sent with; 5 merely stands for a
    // number already taken.
    if (c.advertised) face.advertised.emplace(5, *c.advertised);
    // A copy, so the check after the round can show that the round left the face's record alone.
    const AdFace before = face;
    // Retiring the slot takes its engine away. It is done before the listener is set, so the
    // change to announce is in place when the round runs.
    if (!c.engine) rig.node().slot->retire();
    rig.node().slot->own_listen = c.current;
    testing::DeckNode& n = rig.node();
    const Outputs out =
        lan_dial_tick(n.db, n.status, n.events.sender, n.cfg, *n.slot, c.face ? &face : nullptr);
    EXPECT_EQ(hello_to(out, "*"), c.hello);
    // The Hello is the one thing a round may give here; where none is due, the outputs must be
    // wholly empty.
    EXPECT_EQ(out.empty(), !c.hello);
    EXPECT_EQ(rig.status().lan_warning, std::nullopt);
    // The round keeps nothing: the relay send path advertises, and numbers.
    EXPECT_EQ(face.advertised, before.advertised);
    // No number is taken even in the cases that do produce a Hello, because the send path is
    // bypassed here.
    EXPECT_EQ(rig.meta("lan_ad_seq"), std::nullopt);
  }
}

// An announcement that cannot be built shows why in lan_warning and gives
// nothing to send; the next round tries again.
TEST(LanDialTickTest, AHelloThatCannotBeBuiltShowsWhyAndGivesNothing) {
  AdRig rig;
  testing::DeckNode& n = rig.node();
  n.slot->own_listen = lan::LanListen{24618, {"10.1.2.7"}};
  {
    std::lock_guard lock(n.db->mutex);
    // Without the table the Hello cannot be built, and SQLite's error names what is missing. The
    // lock ends with this scope, before the round uses the same database.
    must_ok(n.db->value.exec("ALTER TABLE oplog RENAME TO oplog_away"));
  }
  EXPECT_TRUE(
      lan_dial_tick(n.db, n.status, n.events.sender, n.cfg, *n.slot, &rig.relay->face).empty());
  const std::optional<std::string> warning = rig.status().lan_warning;
  ASSERT_TRUE(warning);
  // Looks for the table's name only, so the rest of the wording may change without breaking the
  // test.
  EXPECT_NE(warning->find("oplog"), std::string::npos) << *warning;
  {
    std::lock_guard lock(n.db->mutex);
    must_ok(n.db->value.exec("ALTER TABLE oplog_away RENAME TO oplog"));
  }
  // The listener and the session are unchanged since the failure, so the Hello now shows that the
  // failed round did not count as an announcement.
  EXPECT_TRUE(hello_to(
      lan_dial_tick(n.db, n.status, n.events.sender, n.cfg, *n.slot, &rig.relay->face), "*"));
}

// ================================================ through the router

// The advertisement a relay envelope's Hello carries, as `to` opens it.
std::optional<lan::LanAd> hello_ad(DeckDevices& devices, size_t from, size_t to,
                                   const sync_proto::ClientMsg::Send& send) {
  // Opened with the receiver's configuration, as the receiver would do it. Anything that is not a
  // peer message, not a Hello, or a Hello without an advertisement gives nullopt, so callers can
  // pass every envelope written and keep the matches.
  deck::Opened opened =
      deck::open_deliver(devices.carrier.node(to).cfg, devices.id(from), send.to, send.blob);
  const auto* peer = std::get_if<deck::opened::Peer>(&opened);
  if (!peer) return std::nullopt;
  const auto* hello = std::get_if<Msg::Hello>(&peer->msg.body);
  return hello ? hello->lan : std::nullopt;
}

TEST(AdDeckRouterTest, RelayHellosCarryTheAdvertisementAndTheirReceiversStoreIt) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  for (size_t d = 0; d < 2; ++d) {
    // Both settings are made before relay_up, so the first Hello of the session already carries
    // the listener under number 1.
    carrier.node(d).lan_on = true;
    // The ports are 24618 and 24619, so a record stored under the wrong device would be noticed.
    carrier.node(d).slot->own_listen =
        lan::LanListen{static_cast<uint16_t>(24618 + d), {"10.1.2.7"}};
  }
  carrier.relay_up(0);
  carrier.relay_up(1);
  carrier.run();
  ASSERT_TRUE(carrier.ok()) << carrier.failure_text();
  for (size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    const size_t other = 1 - d;
    const auto key = pubkey_of(carrier.node(d).cfg.device_key.view());
    // One number for both Hellos: the listener does not change within the session, so the answer
    // repeats what the broadcast said.
    const lan::LanAd expected{std::vector<uint8_t>(key.begin(), key.end()), 1,
                              carrier.node(d).slot->own_listen};
    int hellos = 0;
    for (const auto& send : carrier.node(d).written) {
      if (std::optional<lan::LanAd> ad = hello_ad(devices, d, other, send)) {
        EXPECT_EQ(*ad, expected);
        ++hellos;
      }
    }
    // A lower bound, because further Hellos would do no harm as long as each carries the expected
    // advertisement.
    EXPECT_GE(hellos, 2) << "its broadcast Hello and its answer";
    std::optional<lan::LanPeerAd> stored;
    {
      std::lock_guard lock(carrier.node(other).db->mutex);
      stored = must(read_peer_ad(carrier.node(other).db->value, devices.id(d)));
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pubkey, expected.pubkey);
    EXPECT_EQ(stored->ad_seq, 1u);
    EXPECT_EQ(stored->listen, expected.listen);
    EXPECT_EQ(devices.status(d).lan_warning, std::nullopt);
  }
}

// The announcing Hello goes out through the relay send path, which
// attaches the new listener under the next sequence number; the peer
// stores it, and the next round has nothing more to announce.
TEST(AdDeckRouterTest, TheDialRoundsHelloCarriesTheNewListenerToThePeer) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  for (size_t d = 0; d < 2; ++d) carrier.node(d).lan_on = true;
  testing::DeckNode& a = carrier.node(0);
  // Only this device listens; the other one takes part to receive and store.
  a.slot->own_listen = lan::LanListen{24618, {"10.1.2.7"}};
  carrier.relay_up(0);
  carrier.relay_up(1);
  carrier.run();
  ASSERT_TRUE(carrier.ok()) << carrier.failure_text();
  ASSERT_TRUE(a.session->face.advertised);
  // Fixes the starting point: the first listener went out as number 1, so the moved one must
  // become 2.
  ASSERT_EQ(a.session->face.advertised->first, 1u);

  const lan::LanListen moved{24630, {"10.1.2.7", "10.1.3.4"}};
  a.slot->own_listen = moved;
  Outputs out = lan_dial_tick(a.db, a.status, a.events.sender, a.cfg, *a.slot, &a.session->face);
  ASSERT_TRUE(hello_to(out, "*"));
  // Drops the envelopes of the connection phase, so that the count below covers the announcement
  // alone.
  a.written.clear();
  // The round only returns its outputs. Dispatching them is what attaches the advertisement, takes
  // the number and records what was announced.
  must_ok(carrier.deck(0).dispatch(std::move(out)));
  carrier.run();
  ASSERT_TRUE(carrier.ok()) << carrier.failure_text();

  const auto key = pubkey_of(a.cfg.device_key.view());
  const lan::LanAd expected{std::vector<uint8_t>(key.begin(), key.end()), 2, moved};
  int hellos = 0;
  for (const auto& send : a.written) {
    if (std::optional<lan::LanAd> ad = hello_ad(devices, 0, 1, send)) {
      EXPECT_EQ(send.to, "*");
      EXPECT_EQ(*ad, expected);
      ++hellos;
    }
  }
  // Exactly one: the peer knows this device already, and a broadcast from a known peer calls for
  // no answer that could set off more Hellos.
  EXPECT_EQ(hellos, 1);
  std::optional<lan::LanPeerAd> stored;
  {
    std::lock_guard lock(carrier.node(1).db->mutex);
    stored = must(read_peer_ad(carrier.node(1).db->value, devices.id(0)));
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ad_seq, 2u);
  EXPECT_EQ(stored->listen, moved);
  // The same call gave a Hello before the dispatch; now the recorded listener equals the current
  // one, and nothing is left to announce.
  EXPECT_TRUE(
      lan_dial_tick(a.db, a.status, a.events.sender, a.cfg, *a.slot, &a.session->face).empty())
      << "announced once";
}

TEST(AdDeckRouterTest, AHelloOverALanLinkIsFedButItsAdvertisementNeverTaken) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.node(0).lan_on = true;
  // Only device 0 connects. Device 1 lends its id and configuration, and its Hello is sealed by
  // hand below.
  carrier.relay_up(0);
  carrier.run();
  const std::string from = devices.id(1);
  const std::string to = devices.id(0);
  // A first-time peer's valid advertisement to this device: over the relay it would be stored and
  // answered, so only the route can keep it out.
  const Msg msg{Msg::Hello{{}, ad_of(1, 1), std::nullopt}};
  // The context names the account, sender, receiver and message domain. It must agree with what
  // the receiver derives from from and to, or the sealed message would not open.
  const crypto::FrameCtx ctx{carrier.node(1).cfg.account_id, from, to, crypto::domain_of(msg)};
  const std::vector<uint8_t> blob = crypto::seal_msg(carrier.node(1).cfg.k_acc.view(), ctx, msg);
  carrier.node(0).written.clear();
  // must() requires the frame itself to be accepted, so the missing record below cannot be put
  // down to a Hello that was refused as a whole.
  must(carrier.deck(0).on_wire(from, to, blob, Route::Lan));
  std::lock_guard lock(carrier.node(0).db->mutex);
  // read_peer_ad works on the bare connection, hence the lock above, taken only after on_wire has
  // returned.
  EXPECT_EQ(must(read_peer_ad(carrier.node(0).db->value, from)), std::nullopt);
}

}  // namespace
}  // namespace quorvel::sync::transport
