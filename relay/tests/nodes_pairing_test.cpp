// Pairing with the opener and the joiner on different nodes: the join,
// the slot's messages both ways, the registration, every way it ends, and
// its one join whichever node a second joiner comes through.
#include "nodes_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;

// A slot is opened by a signed-in device, while its joiner is a bare connection that never signs
// in. open_slot() waits for the slot's number so that it can be given to a joiner on either node.
// join_slot() returns before the join is answered, so a test that needs the join settled waits for
// Joined at the opener first.
class NodesPairing : public TwoNodes {
 protected:
  // A slot opened by a new account's device on node `opener_node`.
  struct Opened {
    Online opener;
    // Stays 0 when no PairSlot arrived, since open_slot() returns its result either way.
    uint64_t slot = 0;
  };
  Opened open_slot(int opener_node) {
    Opened out;
    out.opener = sign_in(url(opener_node), create_account(url(opener_node)).device);
    out.opener->send(ClientMsg{ClientMsg::PairOpen{}});
    auto slot = out.opener->expect<ServerMsg::PairSlot>();
    if (slot) out.slot = slot->slot;
    return out;
  }

  // A fresh connection on node `number` that joins `slot`; its join is
  // not awaited.
  std::unique_ptr<RelayClient> join_slot(int number, uint64_t slot) {
    Dial dial = RelayClient::connect(url(number));
    // EXPECT, because an ASSERT cannot be used in a function that returns a value. A failed
    // connection comes back as null, so callers assert on the result before using it.
    EXPECT_TRUE(dial.client) << dial.error;
    if (dial.client) dial.client->send(ClientMsg{ClientMsg::PairJoin{slot}});
    return std::move(dial.client);
  }
};

TEST_F(NodesPairing, ADeviceIsRegisteredThroughASlotOfTheOtherNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& [opener_node, joiner_node] : {std::pair{1, 2}, std::pair{2, 1}}) {
    SCOPED_TRACE("opened on node " + std::to_string(opener_node));
    Opened o = open_slot(opener_node);
    auto joiner = join_slot(joiner_node, o.slot);
    ASSERT_TRUE(joiner);
    expect_pair_peer(*o.opener, PairEvent::Joined);

    // The parentheses make reply 300 bytes of 0xEE. It differs from hello in length and content,
    // so neither direction can pass with the other's message.
    const std::vector<uint8_t> hello = {1, 2, 3}, reply(300, 0xEE);
    joiner->send(ClientMsg{ClientMsg::PairMsg{o.slot, hello}});
    expect_pair_msg(*o.opener, o.slot, hello);
    o.opener->send(ClientMsg{ClientMsg::PairMsg{o.slot, reply}});
    expect_pair_msg(*joiner, o.slot, reply);

    const TestDevice added = make_device(o.opener.device.account);
    o.opener->send(register_device(o.opener.device, added));
    // The opener is sent the new roster before the answer to its registration, and the two are
    // read in that order. The account's first device made revision 1, so this one makes 2.
    auto pushed = expect_pushed_roster(*o.opener);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->revision, 2u);
    auto registered = o.opener->expect<ServerMsg::Registered>();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->device, added.device);
    o.opener->send(ClientMsg{ClientMsg::PairClose{o.slot}});
    expect_pair_peer(*joiner, PairEvent::Closed);

    // The new device signs in where its joiner was, with the new roster.
    Online signed_in = come_online(url(joiner_node), added, {&o.opener});
    ASSERT_TRUE(signed_in.roster);
    EXPECT_EQ(signed_in.roster->revision, 2u);
    EXPECT_EQ(signed_in.roster->devices,
              (std::vector<sync_proto::RosterEntry>{{o.opener.device.device, true},
                                                    {added.device, false}}));
    // The joiner's connection outlives the slot but belongs to no account, so it hears nothing of
    // the new device signing in.
    joiner->expect_silence(kQuietAcrossNodes);
    o.opener->expect_silence(kQuietAcrossNodes);
  }
}

TEST_F(NodesPairing, EitherSideEndingIsHeardOnTheOtherNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& [opener_node, joiner_node] : {std::pair{1, 2}, std::pair{2, 1}}) {
    for (const PairEndCase& c : kPairEndCases) {
      SCOPED_TRACE(std::string(c.name) + ", opened on node " + std::to_string(opener_node));
      Opened o = open_slot(opener_node);
      auto joiner = join_slot(joiner_node, o.slot);
      ASSERT_TRUE(joiner);
      expect_pair_peer(*o.opener, PairEvent::Joined);

      // Points at the side that stays. It is taken before either client is reset, and the branches
      // below only ever reset the other side.
      RelayClient* other = c.by_opener ? joiner.get() : o.opener.client.get();
      if (c.by_close) {
        RelayClient& ender = c.by_opener ? *o.opener.client : *joiner;
        ender.send(ClientMsg{ClientMsg::PairClose{o.slot}});
      } else if (c.by_opener) {
        // Without a PairClose the side ends by dropping its connection.
        o.opener.client.reset();
      } else {
        joiner.reset();
      }
      expect_pair_peer(*other, c.heard);
      // The slot is gone: its messages are refused.
      other->send(ClientMsg{ClientMsg::PairMsg{o.slot, {7}}});
      expect_err(*other, "bad_slot");
      other->expect_silence(kQuietAcrossNodes);
    }
  }
}

TEST_F(NodesPairing, ASlotIsJoinedOnceWhicheverNodeTheJoinersComeThrough) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The opener is on node 1 throughout, so the first joiner comes once through the other node and
  // once through the same one. With the late joiners on both nodes that makes four combinations.
  for (int first_node : {2, 1}) {
    SCOPED_TRACE("joined through node " + std::to_string(first_node));
    Opened o = open_slot(1);
    auto first = join_slot(first_node, o.slot);
    ASSERT_TRUE(first);
    // Once the opener has heard Joined the slot is taken, so the joiners below are certainly late
    // and not racing the first.
    expect_pair_peer(*o.opener, PairEvent::Joined);
    for (int late_node : {1, 2}) {
      SCOPED_TRACE("late joiner on node " + std::to_string(late_node));
      auto late = join_slot(late_node, o.slot);
      ASSERT_TRUE(late);
      expect_err(*late, "bad_slot");
      // Nor may it speak in the slot.
      late->send(ClientMsg{ClientMsg::PairMsg{o.slot, {1}}});
      expect_err(*late, "bad_slot");
    }
    o.opener->expect_silence(kQuietAcrossNodes);  // one Joined only
    // The first joiner still holds the slot.
    first->send(ClientMsg{ClientMsg::PairMsg{o.slot, {9, 9}}});
    expect_pair_msg(*o.opener, o.slot, {9, 9});
  }
}

TEST_F(NodesPairing, ASlotThatRunsOutEndsOnBothNodesAndCannotBeJoined) {
  // Nobody sends PairClose in this test: the slots end by their life of 1000 ms alone. The first
  // join has to land within that time.
  ASSERT_NO_FATAL_FAILURE(start({{"pair_slot_life_ms", 1000}, {"sweep_interval_ms", 50}}));
  Opened joined = open_slot(1);
  auto joiner = join_slot(2, joined.slot);
  ASSERT_TRUE(joiner);
  expect_pair_peer(*joined.opener, PairEvent::Joined);
  // The same connection opens a second slot beside the joined one, to cover a slot that runs out
  // with nobody in it.
  joined.opener->send(ClientMsg{ClientMsg::PairOpen{}});
  auto unjoined = joined.opener->expect<ServerMsg::PairSlot>();
  ASSERT_TRUE(unjoined);

  expect_pair_peer(*joiner, PairEvent::Closed);
  // The opener hears one Closed for each of its two slots; which slot comes first is not checked.
  expect_pair_peer(*joined.opener, PairEvent::Closed);
  expect_pair_peer(*joined.opener, PairEvent::Closed);
  for (int number : {2, 1}) {
    SCOPED_TRACE(number);
    auto late = join_slot(number, unjoined->slot);
    ASSERT_TRUE(late);
    expect_err(*late, "bad_slot");
  }
  joiner->send(ClientMsg{ClientMsg::PairMsg{joined.slot, {1}}});
  expect_err(*joiner, "bad_slot");
}

TEST_F(NodesPairing, OfTwoJoinersAtOnceOnTwoNodesOneWins) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Even rounds open on node 1 and odd ones on node 2, so each joiner is on the opener's own
    // node in half of the rounds.
    Opened o = open_slot(round % 2 + 1);
    // Both connections are made before either join is sent, so that the joins go out back to back.
    Dial one = RelayClient::connect(url(1));
    Dial two = RelayClient::connect(url(2));
    ASSERT_TRUE(one.client && two.client) << one.error << two.error;
    one.client->send(ClientMsg{ClientMsg::PairJoin{o.slot}});
    two.client->send(ClientMsg{ClientMsg::PairJoin{o.slot}});
    expect_pair_peer(*o.opener, PairEvent::Joined);

    // Exactly one of them is refused; the other hears nothing, and holds
    // the slot.
    std::unique_ptr<RelayClient>* refused = nullptr;
    std::unique_ptr<RelayClient>* winner = nullptr;
    for (auto* joiner : {&one.client, &two.client}) {
      // A winning joiner is sent nothing, so it is known only by the wait running out.
      Received got = (*joiner)->recv(kQuietAcrossNodes);
      if (std::holds_alternative<TimedOut>(got)) {
        EXPECT_EQ(winner, nullptr) << "both joiners were let in";
        winner = joiner;
        continue;
      }
      // A closed connection holds no ServerMsg, so err stays null and the assertion below prints
      // what came instead.
      const auto* msg = std::get_if<ServerMsg>(&got);
      const auto* err = msg ? std::get_if<ServerMsg::Err>(&msg->kind) : nullptr;
      ASSERT_TRUE(err) << describe(got);
      EXPECT_EQ(err->code, "bad_slot");
      EXPECT_EQ(refused, nullptr) << "both joiners were refused";
      refused = joiner;
    }
    // Two winners leave refused null and two refusals leave winner null, so either outcome stops
    // the test before the pointers are used.
    ASSERT_TRUE(winner && refused);
    o.opener->expect_silence();  // one Joined; the wait above gave a second one time to come
    (*winner)->send(ClientMsg{ClientMsg::PairMsg{o.slot, {4}}});
    expect_pair_msg(*o.opener, o.slot, {4});
    // The answer must reach the winner alone, as the refused joiner is checked for silence
    // afterwards.
    o.opener->send(ClientMsg{ClientMsg::PairMsg{o.slot, {5}}});
    expect_pair_msg(**winner, o.slot, {5});
    (*refused)->expect_silence();
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
