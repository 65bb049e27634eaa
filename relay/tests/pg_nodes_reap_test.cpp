// A node that stopped beating is removed by another with what it held:
// its devices go offline to the nodes that hold their accounts' other
// devices, its pairing slots end for their other sides, and its queued
// Direct messages are answered "not_online" to their senders. Several
// reapers at once act on a dead node once.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "pg_nodes_fixture.h"

namespace quorvel::relay::nodes_test {
namespace {

using store::pg::int8;
using store::pg::text;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr Millis kDeadAfter{60'000};
constexpr Millis kSessionWindow{600'000};

// n1 reaps, n2 dies, n3 lives on; n4 dies at the same time as n2, so that
// n2's leavings must not go to it.
class PgNodesReap : public PgNodesTest {
 protected:
  void SetUp() override {
    PgNodesTest::SetUp();
    n1 = start_node();
    n2 = start_node();
    n3 = start_node();
    n4 = start_node();
    create_account("A", {"a1", "a2", "a3", "a4", "a5"});
    create_account("B", {"b1"});
    create_account("C", {"c1", "c2"});
    join(n1, 11, "A", "a1");
    join(n2, 21, "A", "a2");
    join(n2, 22, "A", "a4");
    join(n3, 31, "A", "a3");
    join(n4, 41, "A", "a5");
    join(n2, 23, "B", "b1");  // no other device of B anywhere
    join(n2, 24, "C", "c1");
    join(n3, 32, "C", "c2");
  }

  void join(TestNode& node, uint64_t conn, const std::string& account, const std::string& device) {
    ASSERT_FALSE(must(node.nodes.join(node.id, conn, account, device)).refused) << device;
  }
  void take_everything() {
    for (TestNode* node : {&n1, &n2, &n3, &n4}) take_all(*node);
  }
  int64_t rows_of(const char* table_sql, NodeId node) { return sql_int(table_sql, {int8(node)}); }

  TestNode n1, n2, n3, n4;
};

TEST_F(PgNodesReap, ADeadNodesDevicesSlotsAndDirectMessagesEndForEveryoneElse) {
  constexpr uint64_t kS1 = 1, kS2 = 2, kS3 = 3, kS4 = 4, kS5 = kHighRef;
  // n2 opened s1 and n3 joined it; n1 opened s2 and n2 joined it; s3 is
  // n2's alone; s4 is between n3 and n1 only; s5 is between n2 and n4,
  // both dead.
  ASSERT_TRUE(must(claim(n2, kS1, 21, kDeadAfter)));
  ASSERT_TRUE(must(n3.nodes.join_slot(kS1, n3.id, 31)).has_value());
  ASSERT_TRUE(must(claim(n1, kS2, 11, kDeadAfter)));
  ASSERT_TRUE(must(n2.nodes.join_slot(kS2, n2.id, kHighConn)).has_value());
  ASSERT_TRUE(must(claim(n2, kS3, 22, kDeadAfter)));
  ASSERT_TRUE(must(claim(n3, kS4, 31, kDeadAfter)));
  ASSERT_TRUE(must(n1.nodes.join_slot(kS4, n1.id, 11)).has_value());
  ASSERT_TRUE(must(claim(n2, kS5, 21, kDeadAfter)));
  ASSERT_TRUE(must(n4.nodes.join_slot(kS5, n4.id, 41)).has_value());
  take_everything();

  // Waiting for n2: Direct messages from n3, from n1 and from the dead n4,
  // and an event that needs no answer.
  const Event roster{.to_node = n2.id, .kind = EventKind::Roster, .account = "A"};
  must(n3.nodes.post(std::vector<Event>{direct(n2.id, n3.id, 31, kHighRef, "a2", {1, 2}),
                                        direct(n2.id, n1.id, kHighConn, 7, "a4"),
                                        direct(n2.id, n4.id, 41, 8, "a2"), roster}));
  // And one for a node that was removed long ago.
  must(n3.nodes.post(std::vector<Event>{direct(999'999, n3.id, 33, 9, "x")}));
  // A session start older than the window and one inside it.
  sql("INSERT INTO relay_session_starts (device, at) VALUES "
      "($1, clock_timestamp() - interval '1 hour'), ($2, clock_timestamp())",
      {text("old"), text("recent")});

  stop_beating(n1);  // the reaper's own beat is old too: never itself
  stop_beating(n2);
  stop_beating(n4);
  ASSERT_EQ(must(n1.nodes.reap_dead(n1.id, kDeadAfter, kSessionWindow)), 2u);

  EXPECT_THAT(take_all(n1), UnorderedElementsAre(peer(n1.id, n2.id, "A", "a2", false),
                                                 peer(n1.id, n2.id, "A", "a4", false),
                                                 peer(n1.id, n4.id, "A", "a5", false),
                                                 pair_left(n1.id, n2.id, kHighConn, 11, kS2),
                                                 not_online(n1.id, n2.id, kHighConn, 7)));
  EXPECT_THAT(take_all(n3),
              UnorderedElementsAre(
                  peer(n3.id, n2.id, "A", "a2", false), peer(n3.id, n2.id, "A", "a4", false),
                  peer(n3.id, n4.id, "A", "a5", false), peer(n3.id, n2.id, "C", "c1", false),
                  pair_left(n3.id, n2.id, 21, 31, kS1), not_online(n3.id, n2.id, 31, kHighRef),
                  not_online(n3.id, 999'999, 33, 9)));

  for (const TestNode* dead : {&n2, &n4}) {
    SCOPED_TRACE("dead node " + std::to_string(dead->id));
    EXPECT_EQ(rows_of("SELECT count(*) FROM relay_nodes WHERE id = $1", dead->id), 0);
    EXPECT_EQ(rows_of("SELECT count(*) FROM relay_presence WHERE node = $1", dead->id), 0);
    EXPECT_EQ(rows_of("SELECT count(*) FROM relay_events WHERE node = $1", dead->id), 0)
        << "nothing is left queued for it, nor sent to it";
    EXPECT_EQ(rows_of("SELECT count(*) FROM relay_slots WHERE opener_node = $1 "
                      "OR joiner_node = $1",
                      dead->id),
              0);
  }
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_events"), 0) << "nothing for the gone node";
  for (const TestNode* alive : {&n1, &n3}) {
    SCOPED_TRACE("live node " + std::to_string(alive->id));
    EXPECT_EQ(rows_of("SELECT count(*) FROM relay_nodes WHERE id = $1", alive->id), 1);
  }
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_presence"), 3) << "a1, a3 and c2 stay online";
  EXPECT_EQ(sql_int("SELECT number FROM relay_slots"), static_cast<int64_t>(kS4));
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_session_starts WHERE device = $1", {text("old")}),
            0);
  EXPECT_EQ(
      sql_int("SELECT count(*) FROM relay_session_starts WHERE device = $1", {text("recent")}), 1);

  EXPECT_EQ(must(n3.nodes.reap_dead(n3.id, kDeadAfter, kSessionWindow)), 1u)
      << "n1's old beat makes it dead to n3";
  EXPECT_EQ(must(n3.nodes.reap_dead(n3.id, kDeadAfter, kSessionWindow)), 0u);
}

// A node frozen inside a transaction that holds its own row (a join, say)
// is passed over while the row stays locked; the server ends the stalled
// session after the limit the node's connection set, and the next reaper
// takes the node for dead.
TEST_F(PgNodesReap, ANodeFrozenInsideATransactionIsTakenForDeadOnceTheServerEndsIt) {
  auto frozen = must(store::pg::Connection::open(conninfo()));
  must(frozen.keep_for_session(nodes::stalled_transaction_limit(Millis{200})));
  must(frozen.exec("BEGIN"));
  must(frozen.exec("SELECT 1 FROM relay_nodes WHERE id = $1 FOR KEY SHARE", {int8(n2.id)}));
  stop_beating(n2);
  EXPECT_EQ(must(n1.nodes.reap_dead(n1.id, kDeadAfter, kSessionWindow)), 0u) << "its row is locked";
  // The server's own timer ends the session; the reaper is asked until it
  // has (a loaded server takes longer, never forever).
  uint64_t reaped = 0;
  for (int attempt = 0; attempt < 200 && reaped == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reaped = must(n1.nodes.reap_dead(n1.id, kDeadAfter, kSessionWindow));
  }
  EXPECT_EQ(reaped, 1u);
  EXPECT_EQ(rows_of("SELECT count(*) FROM relay_nodes WHERE id = $1", n2.id), 0);
  EXPECT_FALSE(frozen.exec("SELECT 1").ok()) << "the frozen session was ended";
}

TEST_F(PgNodesReap, ANodeThatBeatsIsNotDead) {
  stop_beating(n2);
  ASSERT_TRUE(must(n2.nodes.beat(n2.id)));
  take_everything();
  EXPECT_EQ(must(n1.nodes.reap_dead(n1.id, kDeadAfter, kSessionWindow)), 0u);
  for (TestNode* node : {&n1, &n2, &n3, &n4}) EXPECT_THAT(take_all(*node), IsEmpty());
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_presence"), 8);
}

TEST_F(PgNodesReap, TwoReapersAtOnceRemoveADeadNodeOnceAndTellEachThingOnce) {
  // Each round a dead node of its own, holding a device of A, a slot
  // joined from n3, and a Direct message from n3 waiting for it.
  constexpr int kRounds = 8;
  std::vector<Event> heard_by_1, heard_by_3;
  std::vector<Event> expected_1, expected_3;
  uint64_t reaped = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestNode dying = start_node();
    const std::string device = "r" + std::to_string(round);
    create_account("R" + std::to_string(round), {device, device + "-1", device + "-3"});
    const std::string account = "R" + std::to_string(round);
    join(n1, 100 + static_cast<uint64_t>(round), account, device + "-1");
    join(n3, 300 + static_cast<uint64_t>(round), account, device + "-3");
    join(dying, 7, account, device);
    const uint64_t slot = 1000 + static_cast<uint64_t>(round);
    ASSERT_TRUE(must(claim(dying, slot, 7, kDeadAfter)));
    ASSERT_TRUE(must(n3.nodes.join_slot(slot, n3.id, 33)).has_value());
    must(n3.nodes.post(std::vector<Event>{direct(dying.id, n3.id, 33, slot, device)}));
    take_all(n1);
    take_all(n3);
    stop_beating(dying);

    std::optional<Result<uint64_t>> by_1, by_3;
    at_once([&] { by_1 = n1.nodes.reap_dead(n1.id, kDeadAfter, kSessionWindow); },
            [&] { by_3 = n3.nodes.reap_dead(n3.id, kDeadAfter, kSessionWindow); });
    ASSERT_TRUE(by_1->ok()) << by_1->error().message;
    ASSERT_TRUE(by_3->ok()) << by_3->error().message;
    EXPECT_EQ(by_1->value() + by_3->value(), 1u);
    reaped += by_1->value() + by_3->value();

    for (Event& event : take_all(n1)) heard_by_1.push_back(event);
    for (Event& event : take_all(n3)) heard_by_3.push_back(event);
    expected_1.push_back(peer(n1.id, dying.id, account, device, false));
    expected_3.push_back(peer(n3.id, dying.id, account, device, false));
    expected_3.push_back(pair_left(n3.id, dying.id, 7, 33, slot));
    expected_3.push_back(not_online(n3.id, dying.id, 33, slot));
  }
  EXPECT_EQ(reaped, static_cast<uint64_t>(kRounds));
  EXPECT_THAT(heard_by_1, UnorderedElementsAreArray(expected_1));
  EXPECT_THAT(heard_by_3, UnorderedElementsAreArray(expected_3));
}

}  // namespace
}  // namespace quorvel::relay::nodes_test
