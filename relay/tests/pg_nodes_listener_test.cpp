// The LISTEN connection that wakes a node: a post for it wakes it once
// committed, a post for another node does not, and a connection the
// server dropped is an Error, not a quiet "nothing came".
#include <gmock/gmock.h>
#include <poll.h>

#include <functional>

#include "nodes/listener.h"
#include "pg_nodes_fixture.h"

namespace quorvel::relay::nodes_test {
namespace {

using nodes::Listener;

// Whether the listener's socket became readable within `limit`.
bool readable_within(const Listener& listener, Millis limit) {
  pollfd fd{listener.socket(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(limit.count())) == 1;
}

// Waits for a wake-up and drains it: what a node's network thread does.
// False when none came within `limit`.
bool woken_within(Listener& listener, Millis limit) {
  if (!readable_within(listener, limit)) return false;
  return must(listener.drain());
}

TEST_F(PgNodesTest, APostWakesTheListenerOfItsNodeOnly) {
  TestNode mine = start_node(), other = start_node();
  Listener listener = must(Listener::open(conninfo(), mine.id));
  EXPECT_FALSE(must(listener.drain())) << "nothing has come yet";

  must(mine.nodes.post(std::vector<Event>{direct(other.id, mine.id, 1, 1, "d")}));
  // Long enough for a notification sent at once to arrive; nothing may.
  EXPECT_FALSE(woken_within(listener, Millis{300})) << "a post for another node";

  must(other.nodes.post(std::vector<Event>{direct(mine.id, other.id, 1, 2, "d"),
                                           direct(mine.id, other.id, 1, 3, "d")}));
  EXPECT_TRUE(woken_within(listener, Millis{10'000}));
  EXPECT_FALSE(must(listener.drain())) << "one post, one wake-up, drained";
}

// Every way another node writes events for this one wakes it: the
// fan-outs by presence, a device moving here, and the reaping of a dead
// node (its devices offline, its slot ended, its Direct message answered).
TEST_F(PgNodesTest, EveryFanOutWakesTheListenerOfTheNodeItTells) {
  TestNode mine = start_node(), other = start_node(), doomed = start_node();
  Listener listener = must(Listener::open(conninfo(), mine.id));
  create_account("A", {"a1", "a2", "a3", "a4"});
  must(mine.nodes.join(mine.id, 1, "A", "a1"));
  must(mine.nodes.join(mine.id, 4, "A", "a4"));
  must(doomed.nodes.join(doomed.id, 3, "A", "a3"));
  must(mine.nodes.post(std::vector<Event>{direct(doomed.id, mine.id, 7, 8, "a3")}));
  struct FanOut {
    const char* name;
    std::function<void()> write;
  };
  const FanOut fan_outs[] = {
      {"a device coming online", [&] { must(other.nodes.join(other.id, 2, "A", "a2")); }},
      {"a device going offline", [&] { must(other.nodes.leave(other.id, 2, "A", "a2")); }},
      {"a roster change", [&] { must(other.nodes.tell_roster(other.id, "A")); }},
      {"a removed device", [&] { must(other.nodes.kick_device(other.id, "a1")); }},
      {"new mail", [&] { must(other.nodes.wake_mail(other.id, std::vector<std::string>{"a1"})); }},
      {"a device signing in again elsewhere", [&] { must(other.nodes.join(other.id, 5, "A", "a4")); }},
      {"a dead node reaped", [&] {
         stop_beating(doomed);
         ASSERT_EQ(must(other.nodes.reap_dead(other.id, Millis{60'000}, Millis{60'000})), 1u);
       }},
  };
  for (const FanOut& fan_out : fan_outs) {
    SCOPED_TRACE(fan_out.name);
    while (must(listener.drain())) {
    }
    fan_out.write();
    EXPECT_TRUE(woken_within(listener, Millis{10'000}));
  }
}

TEST_F(PgNodesTest, AListenerWhoseConnectionTheServerDroppedReportsIt) {
  TestNode node = start_node();
  Listener listener = must(Listener::open(conninfo(), node.id));
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND query LIKE $1",
      {store::pg::text("LISTEN %")});
  // The server's goodbye may come in a read of its own before the close
  // is seen; a few rounds, each waiting a little.
  Result<bool> drained = false;
  for (int round = 0; round < 100 && drained.ok(); ++round) {
    (void)readable_within(listener, Millis{100});
    drained = listener.drain();
  }
  ASSERT_FALSE(drained.ok());
  EXPECT_NE(drained.error().message.find("PostgreSQL"), std::string::npos)
      << drained.error().message;
}

TEST(PgNodesListener, AConnectionThatFailsSaysSoWithoutTheConnectionString) {
  const std::string conninfo =
      "host=/nonexistent-quorvel-dir dbname=relay user=relay password=secret-word";
  Result<Listener> opened = Listener::open(conninfo, 1);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("could not connect"), std::string::npos)
      << opened.error().message;
  EXPECT_EQ(opened.error().message.find("secret-word"), std::string::npos)
      << opened.error().message;
}

}  // namespace
}  // namespace quorvel::relay::nodes_test
