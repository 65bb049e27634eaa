// Presence over several nodes: who is greeted with whom, who hears a
// device come and go whatever node it is on, a device that moves to
// another node without ever going offline, and the session rate of a
// device counted over every node.
#include "nodes_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

class NodesPresence : public TwoNodes {};

TEST_F(NodesPresence, DevicesHearEachOtherComeAndGoOnEitherNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  a = sign_in(url(1), create_account(url(1)).device);
  b_device = add_device(url(1), a);
  TestDevice c_device = add_device(url(1), a);
  Online stranger = sign_in(url(2), create_account(url(2)).device);

  // c on node 2 is greeted with a on node 1; then b, on node 2 too, with
  // both, and each of them hears b.
  Online c = come_online(url(2), c_device, {&a});
  b = come_online(url(2), b_device, {&a, &c});
  b.client.reset();
  expect_peer(*a, b_device.device, false);
  expect_peer(*c, b_device.device, false);

  // The same from node 1's side: a goes and comes back.
  const TestDevice a_device = a.device;
  a.client.reset();
  expect_peer(*c, a_device.device, false);
  a = come_online(url(1), a_device, {&c});

  a->expect_silence(kQuietAcrossNodes);
  c->expect_silence(kQuietAcrossNodes);
  stranger->expect_silence(kQuietAcrossNodes);  // another account hears nothing
}

struct MoveCase {
  const char* name;
  int older;    // the node of the session that is replaced
  int newer;    // the node of the session that replaces it
  int watcher;  // the node of another device of the account
};

TEST_F(NodesPresence, ANewerSessionOnAnotherNodeReplacesTheOlderSilently) {
  ASSERT_NO_FATAL_FAILURE(start());
  const MoveCase cases[] = {
      {"node 1 to node 2, watched from node 1", 1, 2, 1},
      {"node 1 to node 2, watched from node 2", 1, 2, 2},
      {"node 2 to node 1, watched from node 1", 2, 1, 1},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Online watcher = sign_in(url(c.watcher), create_account(url(c.watcher)).device);
    const TestDevice moving = add_device(url(c.watcher), watcher);
    Online older = come_online(url(c.older), moving, {&watcher});

    Online newer = sign_in(url(c.newer), moving);
    EXPECT_EQ(newer.peers_online, std::set<std::string>{watcher.device.device});
    EXPECT_EQ(older->expect_closed(), 1008);
    watcher->expect_silence(kQuietAcrossNodes);  // the device never went offline

    // It is reached where it is now.
    watcher->send(numbered_send(1, moving.device, Lane::Direct));
    expect_ack(*watcher, 1);
    expect_deliver(*newer, watcher.device.device, moving.device, numbered_blob(1));

    newer.client.reset();
    expect_peer(*watcher, moving.device, false);
    watcher->send(numbered_send(2, moving.device, Lane::Direct));
    expect_nack(*watcher, 2, "not_online");
    watcher->expect_silence(kQuietAcrossNodes);
  }
}

class NodesSignIn : public TwoNodes {};

TEST_F(NodesSignIn, TheSessionRateOfADeviceIsCountedOverBothNodes) {
  ASSERT_NO_FATAL_FAILURE(start({{"sessions_per_window", 3}, {"session_rate_window_ms", 60'000}}));
  // Three sessions, alternately on the two nodes: RegisterFirst on node 1
  // is the first.
  Online first = create_account(url(1));
  first.client.reset();
  sign_in(url(2), first.device);
  sign_in(url(1), first.device);
  for (int number : {2, 1}) {
    SCOPED_TRACE(number);
    Dial dial = RelayClient::connect(url(number));
    ASSERT_TRUE(dial.client) << dial.error;
    dial.client->send(auth(first.device, dial.client->nonce()));
    expect_err(*dial.client, "busy");
    dial.client->expect_closed();
  }
  // Another device is not held back, on either node.
  for (int number : {1, 2}) {
    SCOPED_TRACE(number);
    Online other = create_account(url(number));
    other->send(ClientMsg{ClientMsg::Ping{}});
    other->expect<ServerMsg::Pong>();
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
