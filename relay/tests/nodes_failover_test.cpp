// A node that dies (SIGKILL) or stops: the survivors answer Direct
// messages for its devices "not_online" once, keep their Mail, report its
// devices offline once its beats have stopped long enough, and a node
// started again on the same database serves them again.
#include <chrono>
#include <thread>

#include "nodes_fixture.h"
#include "store/pg_connection.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::Lane;
using sync_proto::ServerMsg;

class NodesFailover : public TwoNodes {};

TEST_F(NodesFailover, AKilledNodesDevicesGoOfflineOnceAndComeBackWhenItStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(start(nlohmann::json::object(), 3));
  // a on node 1, c on node 3, b and d on node 2, which dies.
  a = sign_in(url(1), create_account(url(1)).device);
  b_device = add_device(url(1), a);
  const TestDevice c_device = add_device(url(1), a);
  const TestDevice d_device = add_device(url(1), a);
  Online c = come_online(url(3), c_device, {&a});
  b = come_online(url(2), b_device, {&a, &c});
  Online d = come_online(url(2), d_device, {&a, &c, &b});
  const std::string& a_id = a.device.device;
  const std::string& b_id = b_device.device;
  const std::string& d_id = d_device.device;

  node(2).kill();
  b.client.reset();
  d.client.reset();
  // Sent while the survivors still take b and d for online: the Direct
  // messages are answered "not_online" (and nothing else), the Mail is
  // kept; then both survivors report b and d offline, each once.
  a->send(numbered_send(1, b_id, Lane::Direct));
  a->send(numbered_send(2, b_id, Lane::Mail, 300));
  c->send(numbered_send(1, d_id, Lane::Direct));
  EXPECT_EQ(shown(collect(*a, 4, kDeathNoticed)),
            shown({ServerMsg{ServerMsg::Nack{1, "not_online"}}, ServerMsg{ServerMsg::Ack{2}},
                   peer_msg(b_id, false), peer_msg(d_id, false)}));
  EXPECT_EQ(shown(collect(*c, 3, kDeathNoticed)),
            shown({ServerMsg{ServerMsg::Nack{1, "not_online"}}, peer_msg(b_id, false),
                   peer_msg(d_id, false)}));
  a->expect_silence(kQuietAcrossNodes);
  c->expect_silence(kQuietAcrossNodes);

  // Offline now to every survivor.
  a->send(numbered_send(3, b_id, Lane::Direct));
  expect_nack(*a, 3, "not_online");

  // Started again on the same database, node 2 serves b: greeted without
  // d, its kept mail delivered and not the Direct message refused while
  // its node was dead.
  ASSERT_TRUE(node(2).start_again());
  b = come_online(url(2), b_device, {&a, &c});
  expect_deliver(*b, a_id, b_id, numbered_blob(2, 300));
  b->expect_silence(kQuietAcrossNodes);
  a->send(numbered_send(4, b_id, Lane::Direct));
  expect_ack(*a, 4);
  expect_deliver(*b, a_id, b_id, numbered_blob(4));
  // A device of the dead node may come back on another node as well.
  d = come_online(url(3), d_device, {&a, &b, &c});
  c->send(numbered_send(2, d_id, Lane::Direct));
  expect_ack(*c, 2);
  expect_deliver(*d, c_device.device, d_id, numbered_blob(2));
  for (const Online* device : {&a, &b, &c, &d}) (*device)->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesFailover, ANodePausedPastTheDeadLimitClosesItsDevicesWhichThenComeBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  const std::string& a_id = a.device.device;
  const std::string& b_id = b_device.device;
  node(2).pause();
  expect_peer(*a, b_id, false, kDeathNoticed);
  a->send(numbered_send(1, b_id, Lane::Direct));
  expect_nack(*a, 1, "not_online");
  a->send(numbered_send(2, b_id, Lane::Mail));
  expect_ack(*a, 2);

  // Back, node 2 finds itself taken for dead: b, whom nobody can reach
  // through it any more, is closed and not reported offline a second time.
  // The mail goes out once: on b's old connection, when its node was paused
  // while reading b's mailbox and finishes that read before it notices,
  // or else on the new one.
  node(2).resume();
  bool mail_on_old_connection = false;
  for (;;) {
    Received got = b->recv();
    if (auto* closed = std::get_if<Closed>(&got)) {
      EXPECT_EQ(closed->code, 1001);
      break;
    }
    auto* msg = std::get_if<ServerMsg>(&got);
    auto* deliver = msg ? std::get_if<ServerMsg::Deliver>(&msg->kind) : nullptr;
    ASSERT_TRUE(deliver && !mail_on_old_connection) << "expected the close, got " << describe(got);
    EXPECT_EQ(deliver->blob, numbered_blob(2));
    mail_on_old_connection = true;
  }
  a->expect_silence(kQuietAcrossNodes);
  b = come_online(url(2), b_device, {&a});
  if (!mail_on_old_connection) expect_deliver(*b, a_id, b_id, numbered_blob(2));
  // Mail read on the old connection leaves the mailbox only once that
  // connection has answered the ping behind it: when the node closed it
  // first, the mail goes out again as the new session starts, and the
  // device drops the repeat.
  if (mail_on_old_connection) {
    Received again = b->recv(kQuietAcrossNodes);
    if (!std::holds_alternative<TimedOut>(again)) {
      auto* msg = std::get_if<ServerMsg>(&again);
      auto* deliver = msg ? std::get_if<ServerMsg::Deliver>(&msg->kind) : nullptr;
      ASSERT_TRUE(deliver) << "only the mail may come again, got " << describe(again);
      EXPECT_EQ(deliver->blob, numbered_blob(2));
    }
  }
  a->send(numbered_send(3, b_id, Lane::Direct));
  expect_ack(*a, 3);
  expect_deliver(*b, a_id, b_id, numbered_blob(3));
  b->send(numbered_send(1, a_id, Lane::Direct));
  expect_ack(*b, 1);
  expect_deliver(*a, b_id, a_id, numbered_blob(1));
  a->expect_silence(kQuietAcrossNodes);
  b->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesFailover, AStoppedNodesDevicesGoOfflineOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  // b answers the node's close while the node stops.
  node(2).terminate();
  EXPECT_EQ(b->expect_closed(), 1001);
  EXPECT_EQ(node(2).wait(), 0);
  auto offline = a->expect<ServerMsg::Peer>(kDeathNoticed);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->device, b_device.device);
  EXPECT_FALSE(offline->online);
  // Nothing more once the dead limit has passed as well.
  a->expect_silence(Millis(kDeadMs + 2 * kBeatMs) + kQuietAcrossNodes);
  a->send(numbered_send(1, b_device.device, Lane::Direct));
  expect_nack(*a, 1, "not_online");

  ASSERT_TRUE(node(2).start_again());
  b = come_online(url(2), b_device, {&a});
}

// Every connection of both nodes to the database is cut at once (the
// store's, the node functions' and the listener's). A call that meets a cut
// connection fails, and the one after it connects again; the listener is
// opened again by the next sweep, and meanwhile each sweep takes the
// queue. So the nodes go on: Direct messages cross again within a few
// seconds (the first may be refused while the connections come back), and
// presence still reaches the other node.
TEST_F(NodesFailover, NodesWhoseDatabaseConnectionsAreCutServeAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  const std::string& a_id = a.device.device;
  const std::string& b_id = b_device.device;
  {
    auto admin = store::pg::Connection::open(options_.database_args.at(1));
    ASSERT_TRUE(admin.ok()) << admin.error().message;
    auto cut = admin.value().exec(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    // Each node holds three: the store's, the node functions' and the
    // listener's.
    EXPECT_EQ(cut.value().int_at(0, 0).value(), 6);
  }

  // Sent again until one gets through: every Send is answered, and only
  // the acknowledged one is delivered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  uint64_t delivered = 0;
  for (uint64_t n = 1; delivered == 0 && std::chrono::steady_clock::now() < deadline; ++n) {
    a->send(numbered_send(n, b_id, Lane::Direct));
    auto answer = a->recv();
    auto* msg = std::get_if<ServerMsg>(&answer);
    ASSERT_TRUE(msg) << describe(answer);
    if (std::holds_alternative<ServerMsg::Ack>(msg->kind)) {
      delivered = n;
    } else {
      auto* nack = std::get_if<ServerMsg::Nack>(&msg->kind);
      ASSERT_TRUE(nack) << describe(answer);
      EXPECT_EQ(nack->code, "not_online");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ASSERT_NE(delivered, 0u) << "no Direct message crossed after the cut";
  expect_deliver(*b, a_id, b_id, numbered_blob(delivered));

  b->send(numbered_send(1, a_id, Lane::Direct));
  expect_ack(*b, 1);
  expect_deliver(*a, b_id, a_id, numbered_blob(1));
  b.client.reset();
  expect_peer(*a, b_id, false);
  a->expect_silence(kQuietAcrossNodes);
}

}  // namespace
}  // namespace quorvel::relay::testing
