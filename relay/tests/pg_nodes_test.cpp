// Presence across nodes: who hears of a device coming and going, a device
// moving between nodes, the devices that must not come online, and the
// fan-outs decided by presence (roster, kick, mail). Also the schema step
// that brings a database of the store's first version up to the nodes'.
#include <gmock/gmock.h>

#include "pg_nodes_fixture.h"
#include "store/pg_schema.h"
#include "support/pg_cluster.h"

namespace quorvel::relay::nodes_test {
namespace {

using store::pg::int8;
using store::pg::text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps the order of the roster, so comparing the result with ElementsAre checks the order too.
std::vector<std::string> roster_ids(const store::Roster& roster) {
  std::vector<std::string> ids;
  for (const auto& entry : roster.devices) ids.push_back(entry.device);
  return ids;
}

// Three nodes: n1 joins devices, n2 holds two devices of account A (one
// event each, not two), n3 holds only a device of account B (never told of
// A). n1 holds a device of A too, and is never told of its own doings.
class PgNodesPresence : public PgNodesTest {
 protected:
  void SetUp() override {
    PgNodesTest::SetUp();
    n1 = start_node();
    n2 = start_node();
    n3 = start_node();
    // a1 is registered but not joined below, which leaves it free for the tests to bring online.
    create_account("A", {"a1", "a2", "a3", "a4"});
    create_account("B", {"b1"});
    ASSERT_FALSE(must(n2.nodes.join(n2.id, 21, "A", "a2")).refused);
    ASSERT_FALSE(must(n2.nodes.join(n2.id, 22, "A", "a3")).refused);
    ASSERT_FALSE(must(n3.nodes.join(n3.id, 31, "B", "b1")).refused);
    ASSERT_FALSE(must(n1.nodes.join(n1.id, 14, "A", "a4")).refused);
    // The joins above queue events of their own, such as n2 hearing of a4. They are drained here
    // so that a test sees only what it caused itself.
    for (TestNode* node : {&n1, &n2, &n3}) take_all(*node);
  }

  TestNode n1, n2, n3;
};

TEST_F(PgNodesPresence, JoinTellsEachOtherNodeOfTheAccountOnceAndReadsRosterAndPresence) {
  nodes::Joined joined = must(n1.nodes.join(n1.id, kHighConn, "A", "a1"));

  EXPECT_FALSE(joined.refused);
  EXPECT_FALSE(joined.moved);
  EXPECT_THAT(roster_ids(joined.roster), ElementsAre("a1", "a2", "a3", "a4"));
  // The account has four registered devices and stands at revision 4; going online is no roster
  // change and does not raise it.
  EXPECT_EQ(joined.roster.revision, 4u);
  EXPECT_THAT(joined.online,
              ElementsAre(Presence{"a2", n2.id}, Presence{"a3", n2.id}, Presence{"a4", n1.id}))
      << "every other online device, the joining node's own included";
  // n2 holds both a2 and a3, yet gets a single event: events go out per node, not per device.
  EXPECT_THAT(take_all(n2), ElementsAre(peer(n2.id, n1.id, "A", "a1", true)));
  EXPECT_THAT(take_all(n1), IsEmpty()) << "the joining node acts on its own";
  EXPECT_THAT(take_all(n3), IsEmpty()) << "n3 holds no device of A";
  // Reads the connection number back from the row, cast to the signed type it is read as, to show
  // that a high one is stored without loss.
  EXPECT_EQ(sql_int("SELECT conn FROM relay_presence WHERE device = $1", {text("a1")}),
            static_cast<int64_t>(kHighConn));
}

TEST_F(PgNodesPresence, LeaveOfTheSessionTellsTheSameNodesOnceAndOnlyTheFirstTime) {
  must(n1.nodes.join(n1.id, 11, "A", "a1"));
  take_all(n2);

  // A leave must match the connection as well as the device. Conn 12 is not the session on record,
  // conn 11, so nothing is removed and nobody is told.
  EXPECT_FALSE(must(n1.nodes.leave(n1.id, 12, "A", "a1"))) << "another session of a1";
  EXPECT_THAT(take_all(n2), IsEmpty());

  // True says that this very call took the device offline, and only then does n2 hear of it.
  // Repeating the call below returns false and sends nothing.
  EXPECT_TRUE(must(n1.nodes.leave(n1.id, 11, "A", "a1")));
  EXPECT_THAT(take_all(n2), ElementsAre(peer(n2.id, n1.id, "A", "a1", false)));
  EXPECT_THAT(take_all(n1), IsEmpty());
  EXPECT_THAT(take_all(n3), IsEmpty());

  EXPECT_FALSE(must(n1.nodes.leave(n1.id, 11, "A", "a1"))) << "gone already";
  EXPECT_THAT(take_all(n2), IsEmpty());
}

TEST_F(PgNodesPresence, AMoveToAnotherNodeKicksTheOldSessionWhoseLeaveThenChangesNothing) {
  must(n1.nodes.join(n1.id, kHighConn, "A", "a1"));
  take_all(n2);

  // The device joins n3 without having left n1, as happens when it reconnects elsewhere before its
  // old session has ended.
  nodes::Joined moved = must(n3.nodes.join(n3.id, 33, "A", "a1"));
  EXPECT_TRUE(moved.moved);
  // n1 also holds a4, so it hears where a1 is now besides closing it.
  EXPECT_THAT(take_all(n1), ElementsAre(kick(n1.id, n3.id, "A", "a1", kHighConn),
                                        peer(n1.id, n3.id, "A", "a1", true)));
  EXPECT_THAT(take_all(n2), ElementsAre(peer(n2.id, n3.id, "A", "a1", true)));

  // The old node ends its session: the device is still online on n3.
  EXPECT_FALSE(must(n1.nodes.leave(n1.id, kHighConn, "A", "a1")));
  for (TestNode* node : {&n1, &n2, &n3}) EXPECT_THAT(take_all(*node), IsEmpty());
  EXPECT_EQ(sql_int("SELECT node FROM relay_presence WHERE device = $1", {text("a1")}), n3.id);
}

TEST_F(PgNodesPresence, ANewSessionOnTheSameNodeIsTheCallersToReplace) {
  must(n1.nodes.join(n1.id, 11, "A", "a1"));
  for (TestNode* node : {&n1, &n2, &n3}) take_all(*node);

  // The second join overwrites the connection on record, 11, with 12. The two leaves below prove
  // it: the one for 11 finds nothing, the one for 12 succeeds.
  nodes::Joined again = must(n1.nodes.join(n1.id, 12, "A", "a1"));
  EXPECT_FALSE(again.moved);
  EXPECT_THAT(take_all(n1), IsEmpty()) << "no Kick to the node that replaces it itself";
  EXPECT_FALSE(must(n1.nodes.leave(n1.id, 11, "A", "a1")));
  EXPECT_TRUE(must(n1.nodes.leave(n1.id, 12, "A", "a1")));
}

TEST_F(PgNodesPresence, DevicesThatMayNotComeOnlineAreRefusedWithNothingWritten) {
  create_account("C", {"c1", "c2"});
  revoke("C", "c2");
  struct Case {
    const char* says;
    const char* account;
    const char* device;
  };
  // The names are real ones in the wrong place where possible: b1 is online under account B, and
  // a1 exists in account A. The account and the device must therefore be checked together.
  const Case cases[] = {
      {"a revoked device", "C", "c2"},
      {"a device of another account", "A", "b1"},
      {"an account that does not exist", "Z", "a1"},
      {"a device that was never registered", "A", "a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    nodes::Joined joined = must(n1.nodes.join(n1.id, 11, c.account, c.device));
    EXPECT_TRUE(joined.refused);
    EXPECT_THAT(joined.online, IsEmpty());
    for (TestNode* node : {&n1, &n2, &n3}) EXPECT_THAT(take_all(*node), IsEmpty());
  }
  // Also shows that b1 kept its one row when it was tried under account A.
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_presence"), 4) << "the fixture's four only";
}

TEST_F(PgNodesPresence, FanOutsByPresenceGoToTheOtherNodesHoldingTheDevices) {
  must(n1.nodes.tell_roster(n1.id, "A"));
  // One event although n2 holds two devices of A. It names no device, as it concerns the whole
  // account.
  EXPECT_THAT(take_all(n2), ElementsAre(Event{.to_node = n2.id, .kind = EventKind::Roster,
                                               .from_node = n1.id, .account = "A"}));
  EXPECT_THAT(take_all(n1), IsEmpty());
  EXPECT_THAT(take_all(n3), IsEmpty());

  must(n1.nodes.kick_device(n1.id, "a3"));
  // The caller gives only the device. The account "A" and conn 22 in the event are those a3 joined
  // with in SetUp.
  EXPECT_THAT(take_all(n2), ElementsAre(kick(n2.id, n1.id, "A", "a3", 22)));
  must(n1.nodes.kick_device(n1.id, "a4"));  // on n1 itself
  must(n1.nodes.kick_device(n1.id, "offline"));
  for (TestNode* node : {&n1, &n2, &n3}) EXPECT_THAT(take_all(*node), IsEmpty());

  // Six names come down to three events: the two mentions of a2 count once, a4 is on the calling
  // node, and "offline" has no session to wake. The list may mix accounts, as b1 shows.
  const std::vector<std::string> woken{"a2", "a3", "a4", "b1", "offline", "a2"};
  must(n1.nodes.wake_mail(n1.id, woken));
  auto mail = [](NodeId to, NodeId from, const std::string& account, const std::string& device) {
    return Event{.to_node = to, .kind = EventKind::Mail, .from_node = from, .account = account,
                 .device = device};
  };
  EXPECT_THAT(take_all(n2),
              UnorderedElementsAre(mail(n2.id, n1.id, "A", "a2"), mail(n2.id, n1.id, "A", "a3")))
      << "one each, a2 named twice or not";
  EXPECT_THAT(take_all(n3), ElementsAre(mail(n3.id, n1.id, "B", "b1")));
  EXPECT_THAT(take_all(n1), IsEmpty());
}

TEST_F(PgNodesPresence, ANodeTakenForDeadCannotBringDevicesOnline) {
  // A fourth node is used up here, so the three of the fixture stay alive for comparison.
  TestNode gone = start_node();
  stop_beating(gone);
  // Exactly one node is reaped: the other three have beaten recently enough for the limit of 60
  // seconds.
  ASSERT_EQ(must(n1.nodes.reap_dead(n1.id, Millis{60'000}, Millis{60'000})), 1u);

  Result<nodes::Joined> joined = gone.nodes.join(gone.id, 1, "A", "a1");
  // The call fails as a whole instead of returning a refused Joined, which tells a node that has
  // lost its standing from a device that may not come online.
  ASSERT_FALSE(joined.ok());
  EXPECT_NE(joined.error().message.find("taken for dead"), std::string::npos)
      << joined.error().message;
  EXPECT_FALSE(must(gone.nodes.beat(gone.id))) << "its beat says so too";
  EXPECT_TRUE(must(n1.nodes.beat(n1.id)));
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_presence WHERE device = $1", {text("a1")}), 0);
}

// --- the schema -------------------------------------------------------------------

TEST(PgNodesSchema, ADatabaseOfTheFirstVersionGetsTheNodesTablesAndKeepsItsData) {
  const std::string conninfo = testing::pg_cluster().create_database();
  {
    // Opening the store makes the current schema, which is then cut back to the first version. The
    // inner scope ends the store before its database is altered.
    store::Store store = must(store::open_postgres_store(conninfo));
    store::DeviceRow first;
    first.account = "acct";
    first.device = "d1";
    first.pubkey = {1, 2, 3};
    ASSERT_EQ(must(store.create_account(first)), store::Outcome::Ok);
  }
  {
    // What a database of version 1 looked like.
    auto conn = must(store::pg::Connection::open(conninfo));
    must(
        conn.exec_script("DROP TABLE relay_presence, relay_events, relay_slots, "
                         "relay_session_starts, relay_nodes"));
    // The version has to go back together with the tables; otherwise the database would claim to
    // have the ones just dropped.
    must(conn.exec("UPDATE relay_schema SET version = $1", {int8(1)}));
  }

  TestNode node;
  // No store is opened in between, so opening the nodes must itself carry out the schema step.
  node.nodes = must(nodes::open_postgres_nodes(conninfo, kStalledAfter));
  node.id = must(node.nodes.register_node());
  nodes::Joined joined = must(node.nodes.join(node.id, 1, "acct", "d1"));
  EXPECT_FALSE(joined.refused) << "the account of version 1 is still there";
  EXPECT_EQ(joined.roster.devices.size(), 1u);
  auto conn = must(store::pg::Connection::open(conninfo));
  EXPECT_EQ(must(must(conn.exec("SELECT version FROM relay_schema")).int_at(0, 0)),
            store::pg::kSchemaVersion);
}

}  // namespace
}  // namespace quorvel::relay::nodes_test
