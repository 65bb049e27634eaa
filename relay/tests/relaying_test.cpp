// Relayed messages: the Direct lane to devices online now, the Mail lane
// through each recipient's mailbox, "*" for the account's other devices,
// and one Ack or Nack for every Send.
#include <map>
#include <thread>

#include "db/sqlite.h"
#include "scenario_fixture.h"
#include "support/must.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

class Relaying : public RelayScenario {};

// A Deliver of `bytes` bytes filled with `fill`, as send_msg() makes them.
void expect_filled_deliver(RelayClient& client, const std::string& from, const std::string& to, size_t bytes,
                           uint8_t fill) {
  expect_deliver(client, from, to, std::vector<uint8_t>(bytes, fill));
}

TEST_F(Relaying, DirectReachesTheDeviceOnlineWithTheSenderAsFrom) {
  start();
  two_online();
  a->send(send_msg(1, b_device.device, Lane::Direct, 1000, 1));
  expect_ack(*a, 1);
  expect_filled_deliver(*b, a.device.device, b_device.device, 1000, 1);
  b->send(send_msg(1, "*", Lane::Direct, 5, 2));
  expect_ack(*b, 1);
  expect_filled_deliver(*a, b_device.device, "*", 5, 2);
  a->expect_silence();  // "*" leaves the sender out
}

TEST_F(Relaying, DirectToNobodyOnlineIsNotOnline) {
  start();
  Online a1 = create_account(url());
  TestDevice b1 = add_device(url(), a1);
  a1->send(send_msg(1, b1.device, Lane::Direct));
  expect_nack(*a1, 1, "not_online");
  a1->send(send_msg(2, "*", Lane::Direct));
  expect_nack(*a1, 2, "not_online");
  // "*" from the only device on the Mail lane: nobody to keep it for.
  Online alone = create_account(url());
  alone->send(send_msg(3, "*", Lane::Mail));
  expect_ack(*alone, 3);
}

TEST_F(Relaying, MailWaitsInOrderAcrossARestartAndGoesOutOnce) {
  start();
  Online a1 = create_account(url());
  TestDevice b1 = add_device(url(), a1);
  for (uint8_t i = 1; i <= 3; ++i) {
    a1->send(send_msg(i, b1.device, Lane::Mail, 100 * i, i));
    expect_ack(*a1, i);
  }
  a1.client.reset();
  ASSERT_TRUE(relay_->restart());

  Online b_on = sign_in(url(), b1);
  for (uint8_t i = 1; i <= 3; ++i) expect_filled_deliver(*b_on, a1.device.device, b1.device, 100 * i, i);
  b_on->expect_silence();
  b_on.client.reset();
  Online b_again = sign_in(url(), b1);
  b_again->expect_silence(std::chrono::milliseconds(500));
}

TEST_F(Relaying, AMailboxOfSeveralBatchesGoesOutInOrderOnce) {
  start();
  Online a1 = create_account(url());
  TestDevice b1 = add_device(url(), a1);
  // More than two of the pump's batches (1,024 messages each).
  constexpr uint64_t kMails = 2'100;
  for (uint64_t n = 1; n <= kMails; ++n) {
    a1->send(ClientMsg{ClientMsg::Send{n, b1.device, Lane::Mail,
                                       {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}}});
  }
  for (uint64_t n = 1; n <= kMails; ++n) {
    auto ack = a1->expect<ServerMsg::Ack>();
    ASSERT_TRUE(ack);
  }
  Online b_on = sign_in(url(), b1);
  expect_peer(*a1, b1.device, true);
  for (uint64_t n = 1; n <= kMails; ++n) {
    auto got = b_on->expect<ServerMsg::Deliver>();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->blob, (std::vector<uint8_t>{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}));
  }
  b_on->expect_silence();
  b_on.client.reset();
  expect_peer(*a1, b1.device, false);
  Online b_again = sign_in(url(), b1);
  b_again->expect_silence(std::chrono::milliseconds(500));
}

TEST_F(Relaying, StarFansOutNowAndLater) {
  start();
  two_online();
  TestDevice c = add_device(url(), a);
  expect_pushed_roster(*b);  // c's registration
  a->send(send_msg(1, "*", Lane::Mail, 64, 9));
  expect_ack(*a, 1);
  expect_filled_deliver(*b, a.device.device, "*", 64, 9);
  a->send(send_msg(2, "*", Lane::Direct, 32, 8));
  expect_ack(*a, 2);  // b is online; c, offline, misses it
  expect_filled_deliver(*b, a.device.device, "*", 32, 8);

  Online c_online = sign_in(url(), c);
  EXPECT_EQ(c_online.peers_online, (std::set<std::string>{a.device.device, b_device.device}));
  expect_filled_deliver(*c_online, a.device.device, "*", 64, 9);
  c_online->expect_silence();
}

TEST_F(Relaying, RecipientsOutsideTheAccountAreUnknown) {
  start();
  two_online();
  Online stranger = create_account(url());
  const std::string recipients[] = {new_ulid(), stranger.device.device, "", "not-an-id"};
  uint64_t n = 0;
  for (const auto& to : recipients) {
    for (Lane lane : {Lane::Direct, Lane::Mail}) {
      SCOPED_TRACE(to + (lane == Lane::Direct ? " Direct" : " Mail"));
      a->send(send_msg(++n, to, lane));
      expect_nack(*a, n, "unknown_device");
    }
  }
  stranger->expect_silence();
}

TEST_F(Relaying, EverySendGetsExactlyOneAnswer) {
  start();
  two_online();
  TestDevice offline = add_device(url(), a);
  expect_pushed_roster(*b);
  const std::string targets[] = {b_device.device, offline.device, "*", new_ulid()};
  constexpr uint64_t kSends = 60;
  for (uint64_t n = 1; n <= kSends; ++n)
    a->send(send_msg(n, targets[n % 4], n % 3 == 0 ? Lane::Mail : Lane::Direct, 1 + n * 13, 0));
  std::map<uint64_t, int> answers;
  for (uint64_t i = 0; i < kSends; ++i) {
    Received got = a->recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    ASSERT_TRUE(msg) << describe(got);
    if (auto* ack = std::get_if<ServerMsg::Ack>(&msg->kind)) ++answers[ack->n];
    else if (auto* nack = std::get_if<ServerMsg::Nack>(&msg->kind)) ++answers[nack->n];
    else ADD_FAILURE() << "expected Ack or Nack, got " << describe(got);
  }
  EXPECT_EQ(answers.size(), kSends);
  for (const auto& [n, count] : answers) EXPECT_EQ(count, 1) << "n " << n;
  a->expect_silence();
}

// Another writer holding the relay's database makes every mailbox write
// wait, up to the relay's busy time-out of 5 s; nothing else does. Nothing
// on PostgreSQL, whose locks are not taken this way.
std::optional<db::Connection> hold_mailbox_writes(const RelayProcess& relay) {
  if (std::getenv("QUORVEL_RELAY_SCENARIOS_ON_PG") != nullptr) return std::nullopt;
  db::Connection holder = must(db::Connection::open(relay.dir() + "/relay.db"));
  // The relay may be writing (mail it stores or delivered): wait for it.
  must(holder.exec("PRAGMA busy_timeout = 10000"));
  must(holder.exec("BEGIN IMMEDIATE"));
  return holder;
}

// A Direct Send (an image's pull or chunk) goes out at once while the Mail
// Sends read before it wait for their store, instead of waiting behind each
// mailbox write; the Mail is then stored and answered in order.
TEST_F(Relaying, DirectGoesOutWhileMailBeforeItWaitsForItsStore) {
  start();
  two_online();
  auto holder = hold_mailbox_writes(*relay_);
  if (!holder) GTEST_SKIP() << "the held write lock is SQLite's";
  for (uint8_t i = 1; i <= 3; ++i) a->send(send_msg(i, b_device.device, Lane::Mail, 10, i));
  a->send(send_msg(4, b_device.device, Lane::Direct, 20, 4));
  expect_ack(*a, 4);
  expect_filled_deliver(*b, a.device.device, b_device.device, 20, 4);
  must(holder->exec("COMMIT"));
  for (uint8_t i = 1; i <= 3; ++i) expect_ack(*a, i);
  for (uint8_t i = 1; i <= 3; ++i) expect_filled_deliver(*b, a.device.device, b_device.device, 10, i);
  a->expect_silence();
  b->expect_silence();
}

// The Mail read ahead of its store is bounded per connection: past 256
// Sends the connection is not read until a store ends, so the Direct Send
// after them waits. Mail whose connection ends before its store is
// dropped unanswered, as if it had never been read.
TEST_F(Relaying, MailReadAheadOfItsStoreIsBoundedAndEndsWithItsConnection) {
  start();
  two_online();
  {
    auto holder = hold_mailbox_writes(*relay_);
    if (!holder) GTEST_SKIP() << "the held write lock is SQLite's";
    constexpr uint64_t kMails = 258;  // one being stored, 256 waiting, one not read
    for (uint64_t n = 1; n <= kMails; ++n) a->send(send_msg(n, b_device.device, Lane::Mail, 4, 1));
    a->send(send_msg(kMails + 1, b_device.device, Lane::Direct, 4, 2));
    a->expect_silence(std::chrono::milliseconds(500));
    must(holder->exec("COMMIT"));
    std::set<uint64_t> acked;
    for (uint64_t i = 0; i <= kMails; ++i) {
      auto ack = a->expect<ServerMsg::Ack>();
      ASSERT_TRUE(ack);
      acked.insert(ack->n);
    }
    EXPECT_EQ(acked.size(), kMails + 1);
    for (uint64_t i = 0; i <= kMails; ++i) ASSERT_TRUE(b->expect<ServerMsg::Deliver>());
  }
  {
    auto holder = hold_mailbox_writes(*relay_);
    for (uint8_t i = 1; i <= 3; ++i) a->send(send_msg(i, b_device.device, Lane::Mail, 10, i));
    a->send(send_msg(4, b_device.device, Lane::Direct, 20, 4));
    expect_ack(*a, 4);  // every Mail Send has been read
    expect_filled_deliver(*b, a.device.device, b_device.device, 20, 4);
    a->cut();
    expect_peer(*b, a.device.device, false);
    must(holder->exec("COMMIT"));
  }
  // Only the first was being stored when the connection ended.
  expect_filled_deliver(*b, a.device.device, b_device.device, 10, 1);
  b->expect_silence();
}

TEST_F(Relaying, AFullMailboxIsBusyUntilItsMailIsDelivered) {
  start({{"mailbox_quota_bytes", 2500}});
  Online a1 = create_account(url());
  TestDevice b1 = add_device(url(), a1);
  a1->send(send_msg(1, b1.device, Lane::Mail, 1250, 1));
  expect_ack(*a1, 1);
  a1->send(send_msg(2, b1.device, Lane::Mail, 1250, 2));
  expect_ack(*a1, 2);  // exactly at the quota
  a1->send(send_msg(3, b1.device, Lane::Mail, 1, 3));
  expect_nack(*a1, 3, "busy");

  Online b_on = sign_in(url(), b1);
  expect_peer(*a1, b1.device, true);
  expect_filled_deliver(*b_on, a1.device.device, b1.device, 1250, 1);
  expect_filled_deliver(*b_on, a1.device.device, b1.device, 1250, 2);
  // Reading on, b answers the ping behind its mail: it has read it.
  b_on->expect_silence();
  b_on.client.reset();
  expect_peer(*a1, b1.device, false);
  // Delivered mail leaves the mailbox once the device has shown it read it.
  bool stored = false;
  for (uint64_t n = 4; n < 40 && !stored; ++n) {
    a1->send(send_msg(n, b1.device, Lane::Mail, 1250, 4));
    Received got = a1->recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    ASSERT_TRUE(msg) << describe(got);
    stored = std::holds_alternative<ServerMsg::Ack>(msg->kind);
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stored);
}

TEST_F(Relaying, MailPastItsAgeIsDropped) {
  start({{"mail_max_age_ms", 800}, {"sweep_interval_ms", 50}});
  Online a1 = create_account(url());
  TestDevice b1 = add_device(url(), a1);
  a1->send(send_msg(1, b1.device, Lane::Mail));
  expect_ack(*a1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Online b_on = sign_in(url(), b1);
  b_on->expect_silence(std::chrono::milliseconds(500));
}

TEST_F(Relaying, ARecipientThatDoesNotReadMakesDirectBusyNotLost) {
  start({{"queue_bytes", 300'000}});
  two_online();
  // b reads nothing: once the socket's buffers are full the relay's queue
  // for b fills, and the Sends that do not fit are refused.
  const uint64_t acked =
      send_until_busy(*a, [&](uint64_t n) { return send_msg(n, b_device.device, Lane::Direct, 64 * 1024, static_cast<uint8_t>(n)); });
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Every acknowledged message reaches b, in order.
  for (uint64_t n = 1; n <= acked; ++n) {
    auto got = b->expect<ServerMsg::Deliver>(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->blob.size(), 64u * 1024);
    ASSERT_EQ(got->blob[0], static_cast<uint8_t>(n));
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
