// The pairing machines of the core run through the real relay: the opener
// on a signed-in device, the joiner on a connection that never signs in,
// every message carried in the slot's PairMsg relay. The right code ends
// with the new device registered and the grant in the joiner's hands; a
// wrong code is found at the joiner's one Confirm, and the slot it burnt
// takes no second guess.
#include <variant>

#include "scenario_fixture.h"
#include "sync/pair/joiner.h"
#include "sync/pair/opener.h"
#include "sync/pair/pair_code.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;
namespace pair = sync::pair;

// Sends every Send of a successful step into the slot; returns the other
// outputs for the test to act on.
std::vector<pair::PairOutput> carry(RelayClient& client, uint64_t slot, const pair::Steps& steps) {
  std::vector<pair::PairOutput> rest;
  EXPECT_TRUE(steps) << pair::text_of(steps.error());
  if (!steps) return rest;
  for (const pair::PairOutput& output : *steps) {
    if (const auto* send = std::get_if<pair::PairOutput::Send>(&output.body)) {
      client.send(ClientMsg{ClientMsg::PairMsg{slot, send->bytes}});
    } else {
      rest.push_back(output);
    }
  }
  return rest;
}

// The next PairMsg of the slot, as the bytes the other side sent.
std::vector<uint8_t> next_blob(RelayClient& client, uint64_t slot) {
  auto msg = client.expect<ServerMsg::PairMsg>();
  if (!msg) return {};
  EXPECT_EQ(msg->slot, slot);
  return msg->blob;
}

class PairExchange : public RelayScenario {
 protected:
  // The opener's code for a fresh slot, its machine, and the joiner's
  // connection in the slot.
  struct Opened {
    Online opener;
    uint64_t slot = 0;
    std::string code;
    std::optional<pair::Opener> machine;
    std::unique_ptr<RelayClient> joiner;
  };
  Opened open_slot() {
    Opened out;
    out.opener = sign_in(url(), create_account(url()).device);
    out.opener->send(ClientMsg{ClientMsg::PairOpen{}});
    auto slot = out.opener->expect<ServerMsg::PairSlot>();
    if (!slot) return out;
    out.slot = slot->slot;
    const std::string secret = pair::gen_secret();
    out.code = pair::pair_code(out.slot, secret);
    pair::AccountGrant grant{out.opener.device.account, std::vector<uint8_t>(32, 0x5A), url()};
    out.machine.emplace(out.slot, secret, std::move(grant));
    return out;
  }
  // A fresh connection enters the slot the typed code names; the opener
  // hears it and sends its Pake.
  std::unique_ptr<RelayClient> join(Opened& o, uint64_t slot) {
    Dial dial = RelayClient::connect(url());
    EXPECT_TRUE(dial.client) << dial.error;
    if (!dial.client) return nullptr;
    dial.client->send(ClientMsg{ClientMsg::PairJoin{slot}});
    auto joined = o.opener->expect<ServerMsg::PairPeer>();
    EXPECT_TRUE(joined && joined->event == PairEvent::Joined);
    EXPECT_TRUE(carry(*o.opener, o.slot, o.machine->on_joined()).empty());
    return std::move(dial.client);
  }
};

TEST_F(PairExchange, TheRightCodeRegistersTheDeviceAndGrantsTheAccount) {
  start();
  Opened o = open_slot();
  ASSERT_TRUE(o.machine);
  const auto typed = pair::parse_pair_code(o.code);
  ASSERT_TRUE(typed);
  const TestDevice added = make_device(o.opener.device.account);
  pair::Joiner joiner(typed->slot, typed->secret,
                      {added.device, std::vector<uint8_t>(added.pubkey.begin(), added.pubkey.end())});
  auto conn = join(o, typed->slot);
  ASSERT_TRUE(conn);

  EXPECT_TRUE(carry(*conn, o.slot, joiner.on_msg(next_blob(*conn, o.slot))).empty());  // Pake, Confirm
  EXPECT_TRUE(carry(*o.opener, o.slot, o.machine->on_msg(next_blob(*o.opener, o.slot))).empty());
  EXPECT_TRUE(carry(*o.opener, o.slot, o.machine->on_msg(next_blob(*o.opener, o.slot))).empty());  // Confirm, Grant
  EXPECT_TRUE(carry(*conn, o.slot, joiner.on_msg(next_blob(*conn, o.slot))).empty());
  const auto pending = carry(*conn, o.slot, joiner.on_msg(next_blob(*conn, o.slot)));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(std::get<pair::PairOutput::GrantPending>(pending[0].body).account_id, o.opener.device.account);
  EXPECT_TRUE(carry(*conn, o.slot, joiner.approve()).empty());  // Enroll

  const auto reg = carry(*o.opener, o.slot, o.machine->on_msg(next_blob(*o.opener, o.slot)));
  ASSERT_EQ(reg.size(), 1u);
  const auto& wanted = std::get<pair::PairOutput::Register>(reg[0].body);
  TestDevice enrolled{o.opener.device.account, wanted.device_id, {}, wanted.pubkey};
  o.opener->send(register_device(o.opener.device, enrolled));
  if (o.opener.reads_rosters) expect_pushed_roster(*o.opener);
  auto registered = o.opener->expect<ServerMsg::Registered>();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->device, added.device);

  const auto finished = carry(*o.opener, o.slot, o.machine->on_registered());  // Done
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pair::PairOutput::Finished>(finished[0].body));
  const auto granted = carry(*conn, o.slot, joiner.on_msg(next_blob(*conn, o.slot)));
  ASSERT_EQ(granted.size(), 1u);
  const auto& grant = std::get<pair::PairOutput::Granted>(granted[0].body).grant;
  EXPECT_EQ(grant.account_id, o.opener.device.account);
  EXPECT_EQ(grant.k_acc, std::vector<uint8_t>(32, 0x5A));
  EXPECT_EQ(grant.server_url, url());

  // The registered device signs in with its own key.
  Online b_online = sign_in(url(), added);
  ASSERT_TRUE(b_online.client);
}

TEST_F(PairExchange, AWrongCodeBurnsTheSlotAtTheJoinersOneConfirm) {
  start();
  Opened o = open_slot();
  ASSERT_TRUE(o.machine);
  const auto typed = pair::parse_pair_code(o.code);
  ASSERT_TRUE(typed);
  std::string wrong = typed->secret;
  wrong[7] = wrong[7] == 'Z' ? 'Y' : 'Z';
  const TestDevice added = make_device(o.opener.device.account);
  pair::Joiner joiner(typed->slot, wrong,
                      {added.device, std::vector<uint8_t>(added.pubkey.begin(), added.pubkey.end())});
  auto conn = join(o, typed->slot);
  ASSERT_TRUE(conn);

  EXPECT_TRUE(carry(*conn, o.slot, joiner.on_msg(next_blob(*conn, o.slot))).empty());  // Pake, Confirm
  EXPECT_TRUE(carry(*o.opener, o.slot, o.machine->on_msg(next_blob(*o.opener, o.slot))).empty());
  const pair::Steps refused = o.machine->on_msg(next_blob(*o.opener, o.slot));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), pair::PairError::bad_code());
  EXPECT_EQ(o.machine->state(), pair::OpenerState::Closed);

  // The opener's side ends the slot; the joiner hears it.
  o.opener->send(ClientMsg{ClientMsg::PairClose{o.slot}});
  auto closed = conn->expect<ServerMsg::PairPeer>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->event, PairEvent::Closed);
  EXPECT_EQ(joiner.state(), pair::JoinerState::AwaitConfirm);  // nothing more reached it

  // The right code typed afterwards finds no slot: one guess per code.
  Dial again = RelayClient::connect(url());
  ASSERT_TRUE(again.client) << again.error;
  again.client->send(ClientMsg{ClientMsg::PairJoin{typed->slot}});
  expect_err(*again.client, "bad_slot");
}

}  // namespace
}  // namespace quorvel::relay::testing
