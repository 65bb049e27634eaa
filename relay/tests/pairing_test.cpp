// Pairing slots and the registration of a paired device: the slot's
// number, its messages both ways, its one use, how it ends, and every
// refusal of a registration.
#include <functional>
#include <thread>

#include "scenario_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;

class Pairing : public RelayScenario {
 protected:
  // A slot opened by a signed-in device and joined by a fresh connection.
  struct Joined {
    Online opener;
    std::unique_ptr<RelayClient> joiner;
    uint64_t slot = 0;
  };
  // Returns with `joiner` null when no slot was granted, so tests assert on `joiner` before they
  // use the rest.
  Joined open_and_join() {
    Joined out;
    out.opener = sign_in(url(), create_account(url()).device);
    out.opener->send(ClientMsg{ClientMsg::PairOpen{}});
    auto slot = out.opener->expect<ServerMsg::PairSlot>();
    if (!slot) return out;
    out.slot = slot->slot;
    Dial dial = RelayClient::connect(url());
    EXPECT_TRUE(dial.client) << dial.error;
    out.joiner = std::move(dial.client);
    out.joiner->send(ClientMsg{ClientMsg::PairJoin{out.slot}});
    // Reading Joined here takes it off the opener's connection, so the next message a test expects
    // there is its own. It also shows that the relay has handled the join before any PairMsg is
    // sent.
    auto joined = out.opener->expect<ServerMsg::PairPeer>();
    EXPECT_TRUE(joined && joined->event == PairEvent::Joined);
    return out;
  }
};

TEST_F(Pairing, SlotNumbersHaveAtMostNineDigits) {
  // The limit equals the number of slots opened below. None is closed in between, so the 20
  // distinct numbers are those of slots opened side by side.
  start({{"pair_slots_per_device", 20}});
  a = sign_in(url(), create_account(url()).device);
  std::set<uint64_t> seen;
  for (int i = 0; i < 20; ++i) {
    a->send(ClientMsg{ClientMsg::PairOpen{}});
    auto slot = a->expect<ServerMsg::PairSlot>();
    ASSERT_TRUE(slot);
    EXPECT_LE(slot->slot, 999'999'999u);
    seen.insert(slot->slot);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(Pairing, MessagesGoBothWaysUntilOneSideEndsIt) {
  start();
  for (const PairEndCase& c : kPairEndCases) {
    SCOPED_TRACE(c.name);
    Joined j = open_and_join();
    ASSERT_TRUE(j.joiner);
    // The two messages differ in content and length, so a side that got its own message back would
    // fail the check.
    const std::vector<uint8_t> hello = {1, 2, 3}, reply(300, 0xEE);
    j.joiner->send(ClientMsg{ClientMsg::PairMsg{j.slot, hello}});
    expect_pair_msg(*j.opener, j.slot, hello);
    j.opener->send(ClientMsg{ClientMsg::PairMsg{j.slot, reply}});
    expect_pair_msg(*j.joiner, j.slot, reply);

    // These references are bound before either client is reset. After a reset `ender` refers to a
    // destroyed object, and only `other` may be used.
    RelayClient& ender = c.by_opener ? *j.opener.client : *j.joiner;
    RelayClient& other = c.by_opener ? *j.joiner : *j.opener.client;
    if (c.by_close) ender.send(ClientMsg{ClientMsg::PairClose{j.slot}});
    else if (c.by_opener) j.opener.client.reset();
    else j.joiner.reset();
    // Waiting for this event first ensures that the relay has ended the slot before the message
    // below tests it.
    expect_pair_peer(other, c.heard);
    // The slot is gone: its messages are refused.
    other.send(ClientMsg{ClientMsg::PairMsg{j.slot, hello}});
    expect_err(other, "bad_slot");
  }
}

TEST_F(Pairing, ASlotIsJoinedOnceAndOnlyWhileItLives) {
  // The short life lets the test wait for expiry, but the refusals before it must all fit into
  // that second. Otherwise a Closed would arrive where the opener expects an Err.
  start({{"pair_slot_life_ms", 1000}, {"sweep_interval_ms", 50}});
  Joined j = open_and_join();
  ASSERT_TRUE(j.joiner);
  Dial late = RelayClient::connect(url());
  ASSERT_TRUE(late.client) << late.error;
  // In turn: a slot already joined, a neighbouring number that is not open, the first number with
  // ten digits, and the largest value. For slot 0 the neighbour is 1, since 0 - 1 would wrap to
  // UINT64_MAX, which is already listed.
  const uint64_t refused[] = {j.slot, j.slot == 0 ? 1 : j.slot - 1, 1'000'000'000, UINT64_MAX};
  for (uint64_t slot : refused) {
    SCOPED_TRACE(slot);
    late.client->send(ClientMsg{ClientMsg::PairJoin{slot}});
    expect_err(*late.client, "bad_slot");
  }
  // The opener cannot join its own slot, and no third party may speak in it.
  j.opener->send(ClientMsg{ClientMsg::PairOpen{}});
  // Opened only after the guesses above, so that the neighbouring number cannot happen to be this
  // slot.
  auto own = j.opener->expect<ServerMsg::PairSlot>();
  ASSERT_TRUE(own);
  j.opener->send(ClientMsg{ClientMsg::PairJoin{own->slot}});
  expect_err(*j.opener, "bad_slot");
  late.client->send(ClientMsg{ClientMsg::PairMsg{j.slot, {1}}});
  expect_err(*late.client, "bad_slot");
  j.opener->send(ClientMsg{ClientMsg::PairMsg{own->slot, {1}}});  // nobody joined it
  expect_err(*j.opener, "bad_slot");

  // Both slots run out: each side hears Closed, and the unjoined slot can
  // no longer be joined.
  expect_pair_peer(*j.joiner, PairEvent::Closed);
  expect_pair_peer(*j.opener, PairEvent::Closed);
  // One Closed is for the joined slot and one for the opener's own. Having read both, the test
  // knows the unjoined slot has expired before `late` tries it.
  expect_pair_peer(*j.opener, PairEvent::Closed);
  late.client->send(ClientMsg{ClientMsg::PairJoin{own->slot}});
  expect_err(*late.client, "bad_slot");
}

class Registration : public Pairing {};

TEST_F(Registration, ThePairedDeviceSignsInWithTheNewRoster) {
  start();
  a = sign_in(url(), create_account(url()).device);
  TestDevice added = add_device(url(), a);
  Online b_online = sign_in(url(), added);
  ASSERT_TRUE(b_online.roster);
  // A new account starts at revision 1, and registering one device raises it by one.
  EXPECT_EQ(b_online.roster->revision, 2u);
  // Vectors compare in order, so this also fixes that the first device precedes the added one and
  // that only the first is admin.
  EXPECT_EQ(b_online.roster->devices,
            (std::vector<sync_proto::RosterEntry>{{a.device.device, true}, {added.device, false}}));
}

struct RegistrationCase {
  const char* name;
  // Sends the RegisterDevice on the opener's connection after the slot was
  // joined (or, for `join` false, with no slot joined).
  bool join;
  // A function rather than a ready message, because the opener's account and key exist only once
  // the loop has created them.
  std::function<ClientMsg(const TestDevice& opener)> make;
  const char* code;
  const char* said = nullptr;  // a part of the Err's sentence
};

TEST_F(Registration, RefusalsRegisterNothing) {
  // Each account holds one device and so has a free seat, which keeps the seat limit from being
  // the cause of a refusal.
  start({{"seat_limit", 2}});
  const RegistrationCase cases[] = {
      {"no joined slot", false, [](const TestDevice& o) { return register_device(o, make_device(o.account)); },
       "bad_slot"},
      {"signed by another key", true,
       [](const TestDevice& o) {
         // The impostor keeps its own new key and takes over only the opener's id, so the request
         // names a registered device that did not sign it.
         TestDevice impostor = make_device(o.account);
         impostor.device = o.device;
         return register_device(impostor, make_device(o.account));
       },
       "auth_failed"},
      {"an id registered before", true,
       [](const TestDevice& o) {
         TestDevice again = make_device(o.account);
         again.device = o.device;
         return register_device(o, again);
       },
       "device_id_taken"},
      {"another account", true,
       [](const TestDevice& o) {
         // Opener and new device both name the new account, so the request agrees with itself and
         // conflicts only with the account signed in on this connection.
         TestDevice other = o;
         other.account = new_ulid();
         return register_device(other, make_device(other.account));
       },
       "bad_request", "only into the account of the device that opened the pairing"},
      {"a malformed new device id", true,
       [](const TestDevice& o) {
         TestDevice added = make_device(o.account);
         added.device = "not-an-id";
         return register_device(o, added);
       },
       "bad_request", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account for each case keeps the expected revision at 1, whatever the earlier cases
    // did.
    Online opener = sign_in(url(), create_account(url()).device);
    // Declared outside the `if` so that the joiner stays connected while the registration is sent;
    // its leaving would end the slot.
    std::unique_ptr<RelayClient> joiner;
    if (c.join) {
      opener->send(ClientMsg{ClientMsg::PairOpen{}});
      auto slot = opener->expect<ServerMsg::PairSlot>();
      ASSERT_TRUE(slot);
      joiner = std::move(RelayClient::connect(url()).client);
      ASSERT_TRUE(joiner);
      joiner->send(ClientMsg{ClientMsg::PairJoin{slot->slot}});
      expect_pair_peer(*opener, PairEvent::Joined);
    }
    opener->send(c.make(opener.device));
    auto err = opener->expect<ServerMsg::Err>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code) << err->msg;
    if (c.said != nullptr) {
      EXPECT_NE(err->msg.find(c.said), std::string::npos) << err->msg;
    }
    // Asked on the same connection after the Err, so the roster shows the state the refusal left
    // behind.
    opener->send(ClientMsg{ClientMsg::RosterReq{1}});
    auto roster = opener->expect<ServerMsg::Roster>();
    ASSERT_TRUE(roster);
    EXPECT_EQ(roster->revision, 1u);
  }
}

TEST_F(Registration, OneDevicePerSlotAndNoneBeyondTheSeats) {
  start({{"seat_limit", 2}});
  a = sign_in(url(), create_account(url()).device);
  a->send(ClientMsg{ClientMsg::PairOpen{}});
  auto slot = a->expect<ServerMsg::PairSlot>();
  ASSERT_TRUE(slot);
  auto joiner = std::move(RelayClient::connect(url()).client);
  ASSERT_TRUE(joiner);
  joiner->send(ClientMsg{ClientMsg::PairJoin{slot->slot}});
  expect_pair_peer(*a, PairEvent::Joined);
  TestDevice added = make_device(a.device.account);
  a->send(register_device(a.device, added));
  // The pushed roster is read before Registered; in the other order the opener's next expect would
  // meet the wrong message.
  expect_pushed_roster(*a);
  a->expect<ServerMsg::Registered>();
  // Both seats are taken by now as well, yet bad_slot is expected: the used slot is reported ahead
  // of the full account.
  a->send(register_device(a.device, make_device(a.device.account)));
  expect_err(*a, "bad_slot");  // the slot has registered its device

  // Two seats are taken: a third device is refused even with a fresh slot.
  a->send(ClientMsg{ClientMsg::PairOpen{}});
  auto second = a->expect<ServerMsg::PairSlot>();
  ASSERT_TRUE(second);
  auto joiner2 = std::move(RelayClient::connect(url()).client);
  ASSERT_TRUE(joiner2);
  joiner2->send(ClientMsg{ClientMsg::PairJoin{second->slot}});
  expect_pair_peer(*a, PairEvent::Joined);
  // This slot is joined and unused, so the two devices already registered are the only ground left
  // for refusal.
  a->send(register_device(a.device, make_device(a.device.account)));
  expect_err(*a, "seat_limit");
}

}  // namespace
}  // namespace quorvel::relay::testing
