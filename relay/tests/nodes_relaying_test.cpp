// Relayed messages between devices on different nodes: Direct to a device
// online on another node, Mail kept for one that signs in on another
// node, "*" over both, and one answer for every Send whatever node its
// recipient is on.
#include <map>

#include "nodes_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

class NodesRelaying : public TwoNodes {};

TEST_F(NodesRelaying, DirectCrossesBetweenNodesBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  a->send(numbered_send(1, b_device.device, Lane::Direct, 1000));
  expect_ack(*a, 1);
  expect_deliver(*b, a.device.device, b_device.device, numbered_blob(1, 1000));
  // The largest message a device sends: a sealed 256 KiB chunk.
  b->send(numbered_send(2, a.device.device, Lane::Direct, 262'400));
  expect_ack(*b, 2);
  expect_deliver(*a, b_device.device, a.device.device, numbered_blob(2, 262'400));
  a->expect_silence(kQuietAcrossNodes);
  b->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesRelaying, MailToADeviceOnlineOnTheOtherNodeGoesOutAtOnceAndOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  a->send(numbered_send(1, b_device.device, Lane::Mail, 500));
  expect_ack(*a, 1);
  expect_deliver(*b, a.device.device, b_device.device, numbered_blob(1, 500));
  b->send(numbered_send(2, a.device.device, Lane::Mail, 40));
  expect_ack(*b, 2);
  expect_deliver(*a, b_device.device, a.device.device, numbered_blob(2, 40));
  b->expect_silence(kQuietAcrossNodes);

  // Delivered means gone from the mailbox, whichever node b comes back to.
  b.client.reset();
  expect_peer(*a, b_device.device, false);
  Online b_again = come_online(url(1), b_device, {&a});
  b_again->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesRelaying, MailKeptForAnOfflineDeviceGoesOutInOrderOnceWhenItSignsInOnTheOtherNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  a = sign_in(url(1), create_account(url(1)).device);
  b_device = add_device(url(1), a);
  for (uint64_t n = 1; n <= 3; ++n) {
    a->send(numbered_send(n, b_device.device, Lane::Mail, 100 * n));
    expect_ack(*a, n);
  }
  b = come_online(url(2), b_device, {&a});
  for (uint64_t n = 1; n <= 3; ++n)
    expect_deliver(*b, a.device.device, b_device.device, numbered_blob(n, 100 * n));
  b->expect_silence(kQuietAcrossNodes);

  b.client.reset();
  expect_peer(*a, b_device.device, false);
  for (int number : {2, 1}) {
    SCOPED_TRACE(number);
    Online b_again = come_online(url(number), b_device, {&a});
    b_again->expect_silence(kQuietAcrossNodes);
    b_again.client.reset();
    expect_peer(*a, b_device.device, false);
  }
}

// b's node writes the mail into b's socket as a's node stores it; b reads
// none of it and is cut off with a reset. Back on the other node, b gets
// every acknowledged message, in order.
TEST_F(NodesRelaying, MailUnreadByADeviceCutOffOnOneNodeGoesOutOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  constexpr uint64_t kMails = 2'000;
  for (uint64_t n = 1; n <= kMails; ++n) a->send(numbered_send(n, b_device.device, Lane::Mail, 1024));
  for (uint64_t n = 1; n <= kMails; ++n) {
    auto ack = a->expect<ServerMsg::Ack>();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->n, n);
  }
  b->cut();
  expect_peer(*a, b_device.device, false);
  Online b_again = come_online(url(1), b_device, {&a});
  for (uint64_t n = 1; n <= kMails; ++n) {
    auto got = b_again->expect<ServerMsg::Deliver>();
    ASSERT_TRUE(got) << "after " << n - 1 << " of " << kMails;
    ASSERT_EQ(number_of(got->blob), n);
  }
  b_again->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesRelaying, StarReachesEveryOtherDeviceOnBothNodesOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  // a and c on node 1, b and d on node 2.
  a = sign_in(url(1), create_account(url(1)).device);
  b_device = add_device(url(1), a);
  TestDevice c_device = add_device(url(1), a);
  TestDevice d_device = add_device(url(1), a);
  b = come_online(url(2), b_device, {&a});
  Online c = come_online(url(1), c_device, {&a, &b});
  Online d = come_online(url(2), d_device, {&a, &b, &c});
  Online* const devices[] = {&a, &b, &c, &d};

  struct Case {
    Online* sender;
    Lane lane;
  };
  const Case cases[] = {{&a, Lane::Direct}, {&a, Lane::Mail}, {&b, Lane::Direct}, {&b, Lane::Mail}};
  uint64_t n = 0;
  for (const Case& each : cases) {
    ++n;
    SCOPED_TRACE("from " + each.sender->device.device +
                 (each.lane == Lane::Direct ? " Direct" : " Mail"));
    (*each.sender)->send(numbered_send(n, "*", each.lane, 64));
    expect_ack(**each.sender, n);
    for (Online* device : devices) {
      if (device != each.sender)
        expect_deliver(**device, each.sender->device.device, "*", numbered_blob(n, 64));
    }
  }
  for (Online* device : devices) (*device)->expect_silence(kQuietAcrossNodes);
}

// What a Send to each kind of recipient is answered, and whether b (online
// on the other node) or c (offline) gets it.
struct Target {
  const char* name;
  enum Who { B, C, Unknown, Star } who;
  Lane lane;
  const char* code;  // "" for an Ack
  bool to_b;
  bool to_c;  // kept for c's next session
};

TEST_F(NodesRelaying, EveryMixedSendOverTwoNodesIsAnsweredExactlyOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  TestDevice c_device = add_device(url(1), a);
  expect_pushed_roster(*b);
  const std::string unknown = new_ulid();
  const Target targets[] = {
      {"Direct to b on the other node", Target::B, Lane::Direct, "", true, false},
      {"Direct to c offline", Target::C, Lane::Direct, "not_online", false, false},
      {"Mail to b", Target::B, Lane::Mail, "", true, false},
      {"Mail to c", Target::C, Lane::Mail, "", false, true},
      {"Direct to an unknown device", Target::Unknown, Lane::Direct, "unknown_device", false,
       false},
      {"Mail to an unknown device", Target::Unknown, Lane::Mail, "unknown_device", false, false},
      {"Direct to *", Target::Star, Lane::Direct, "", true, false},
      {"Mail to *", Target::Star, Lane::Mail, "", true, true},
  };
  auto address = [&](Target::Who who) -> std::string {
    switch (who) {
      case Target::B:
        return b_device.device;
      case Target::C:
        return c_device.device;
      case Target::Unknown:
        return unknown;
      case Target::Star:
        return "*";
    }
    return "";
  };

  constexpr uint64_t kRounds = 10;
  std::map<uint64_t, const Target*> sent;
  uint64_t n = 0;
  for (uint64_t round = 0; round < kRounds; ++round) {
    for (const Target& t : targets) {
      sent.emplace(++n, &t);
      a->send(numbered_send(n, address(t.who), t.lane, 16 + 37 * n));
    }
  }
  const std::map<uint64_t, std::string> answers =
      read_answers(*a, sent.size(), std::chrono::seconds(20));
  ASSERT_EQ(answers.size(), sent.size());
  std::multiset<uint64_t> for_b;
  std::vector<uint64_t> for_c;
  for (const auto& [number, target] : sent) {
    EXPECT_EQ(answers.at(number), target->code) << "Send " << number << ": " << target->name;
    if (target->to_b) for_b.insert(number);
    if (target->to_c) for_c.push_back(number);
  }
  a->expect_silence(kQuietAcrossNodes);

  // b gets every message acknowledged for it once, each lane in the order
  // sent; the two lanes may interleave.
  std::multiset<uint64_t> got_b;
  std::map<Lane, uint64_t> last_of_lane;
  for (const ServerMsg& msg : collect(*b, for_b.size(), std::chrono::seconds(10))) {
    const auto* deliver = std::get_if<ServerMsg::Deliver>(&msg.kind);
    if (deliver == nullptr) {
      ADD_FAILURE() << "expected Deliver, got " << show(msg);
      continue;
    }
    const uint64_t number = number_of(deliver->blob);
    EXPECT_EQ(deliver->from, a.device.device);
    ASSERT_TRUE(sent.contains(number)) << show(msg);
    EXPECT_EQ(deliver->to, address(sent.at(number)->who));
    EXPECT_TRUE(deliver->blob == numbered_blob(number, 16 + 37 * number)) << show(msg);
    const Lane lane = sent.at(number)->lane;
    EXPECT_GT(number, last_of_lane[lane])
        << "out of order on the " << sync_proto::lane_name(lane) << " lane";
    last_of_lane[lane] = number;
    got_b.insert(number);
  }
  EXPECT_EQ(got_b, for_b);
  b->expect_silence(kQuietAcrossNodes);

  // c's mail waited, in order, and nothing that was refused as not online.
  Online c = come_online(url(2), c_device, {&a, &b});
  for (uint64_t number : for_c) {
    expect_deliver(*c, a.device.device, address(sent.at(number)->who),
                   numbered_blob(number, 16 + 37 * number));
  }
  c->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesRelaying, DirectSendsToADeviceThatLeavesOnTheOtherNodeAreAnsweredOnceEach) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  constexpr uint64_t kSends = 200;
  constexpr uint64_t kRead = 20;
  for (uint64_t n = 1; n <= kSends; ++n)
    a->send(numbered_send(n, b_device.device, Lane::Direct, 512));
  for (uint64_t n = 1; n <= kRead; ++n)
    expect_deliver(*b, a.device.device, b_device.device, numbered_blob(n, 512));
  b.client.reset();

  // Every Send is answered once, Ack or "not_online"; those b read were
  // handed to it, so they are acknowledged. b's going comes among them.
  std::map<uint64_t, std::string> answers;
  bool heard_offline = false;
  for (const ServerMsg& msg : collect(*a, kSends + 1, std::chrono::seconds(20))) {
    if (std::holds_alternative<ServerMsg::Peer>(msg.kind)) {
      EXPECT_EQ(show(msg), show(peer_msg(b_device.device, false)));
      heard_offline = true;
      continue;
    }
    uint64_t n = 0;
    std::string code;
    if (const auto* ack = std::get_if<ServerMsg::Ack>(&msg.kind)) {
      n = ack->n;
    } else if (const auto* nack = std::get_if<ServerMsg::Nack>(&msg.kind)) {
      n = nack->n;
      code = nack->code;
      EXPECT_EQ(code, "not_online") << "Send " << n;
    } else {
      ADD_FAILURE() << "expected Ack, Nack or Peer, got " << show(msg);
      continue;
    }
    EXPECT_TRUE(answers.emplace(n, code).second) << "a second answer to Send " << n;
  }
  EXPECT_TRUE(heard_offline);
  EXPECT_EQ(answers.size(), kSends);
  for (uint64_t n = 1; n <= kRead; ++n)
    EXPECT_EQ(answers[n], "") << "Send " << n << " was delivered";
  a->expect_silence(kQuietAcrossNodes);
}

TEST_F(NodesRelaying, ARecipientOnTheOtherNodeThatDoesNotReadMakesDirectBusyNotLost) {
  ASSERT_NO_FATAL_FAILURE(start({{"queue_bytes", 300'000}}));
  across_two_nodes();
  // b reads nothing: once the socket's buffers are full its node's queue
  // for b fills, and the Sends that do not fit are refused.
  constexpr size_t kBytes = 64 * 1024;
  const uint64_t acked =
      send_until_busy(*a, [&](uint64_t n) { return numbered_send(n, b_device.device, Lane::Direct, kBytes); });
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Every acknowledged message reaches b, in order.
  for (uint64_t n = 1; n <= acked; ++n) {
    auto got = b->expect<ServerMsg::Deliver>(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    ASSERT_EQ(number_of(got->blob), n);
    ASSERT_EQ(got->blob.size(), kBytes);
  }
  b->expect_silence(kQuietAcrossNodes);
  a->expect_silence();
}

}  // namespace
}  // namespace quorvel::relay::testing
