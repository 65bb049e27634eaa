// Presence (Peer) and rosters: who hears that a device came or went, what a
// RosterReq is answered, and who is pushed a new roster.
#include "scenario_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::RosterEntry;
using sync_proto::ServerMsg;

class Presence : public RelayScenario {};

TEST_F(Presence, DevicesHearEachOtherComeAndGo) {
  start();
  a = sign_in(url(), create_account(url()).device);
  b_device = add_device(url(), a);
  Online stranger = create_account(url());

  b = sign_in(url(), b_device);
  EXPECT_EQ(b.peers_online, std::set<std::string>{a.device.device});
  expect_peer(*a, b_device.device, true);
  b.client.reset();
  expect_peer(*a, b_device.device, false);
  stranger->expect_silence();  // another account hears nothing
}

TEST_F(Presence, ANewerSessionReplacesTheOlderSilently) {
  start();
  a = sign_in(url(), create_account(url()).device);
  b_device = add_device(url(), a);
  Online b1 = sign_in(url(), b_device);
  expect_peer(*a, b_device.device, true);
  Online b2 = sign_in(url(), b_device);
  EXPECT_EQ(b1->expect_closed(), 1008);
  a->expect_silence();  // b never went offline
  b2.client.reset();
  expect_peer(*a, b_device.device, false);
}

class Rosters : public RelayScenario {};

TEST_F(Rosters, RequestsAreAnsweredAndChangesPushed) {
  start();
  a = sign_in(url(), create_account(url()).device);
  a->send(ClientMsg{ClientMsg::RosterReq{7}});
  auto asked = a->expect<ServerMsg::Roster>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->request, std::optional<uint64_t>(7));
  EXPECT_EQ(asked->revision, 1u);

  // A device signed in without the roster capability is not pushed
  // rosters, but its requests are answered.
  b_device = add_device(url(), a);
  ASSERT_TRUE(a.roster);
  EXPECT_EQ(a.roster->revision, 2u);
  const std::vector<RosterEntry> two = {{a.device.device, true}, {b_device.device, false}};
  EXPECT_EQ(a.roster->devices, two);

  Dial plain = RelayClient::connect(url());
  ASSERT_TRUE(plain.client) << plain.error;
  plain.client->send(auth(b_device, plain.client->nonce(), {}));
  plain.client->expect<ServerMsg::Authed>();
  expect_peer(*plain.client, a.device.device, true);
  expect_peer(*a, b_device.device, true);
  plain.client->expect_silence();
  add_device(url(), a);
  plain.client->expect_silence();
  plain.client->send(ClientMsg{ClientMsg::RosterReq{1}});
  auto answered = plain.client->expect<ServerMsg::Roster>();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->request, std::optional<uint64_t>(1));
  EXPECT_EQ(answered->revision, 3u);
  EXPECT_EQ(answered->devices.size(), 3u);
}

}  // namespace
}  // namespace quorvel::relay::testing
