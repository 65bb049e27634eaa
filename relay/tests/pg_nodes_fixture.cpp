/*
 * Sets up what the node tests stand on: a fresh database, accounts made through the store,
 * registered node records, and the events a test expects to read back. SetUp has to come first,
 * because the store, the admin connection and each started node open the connection string it
 * fills in. Nodes from start_node meet in that database, so what one posts another can take. The
 * event builders at the end touch no database; they fill in fields for comparison.
 */
#include "pg_nodes_fixture.h"

#include <cstdint>
#include <thread>

#include "nodes/pg_events.h"
#include "support/pg_cluster.h"
#include "sync_proto/device_action.h"

namespace quorvel::relay::nodes {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Event. Empty strings are left out of the line, while numbers are printed even when 0.
void PrintTo(const Event& event, std::ostream* out) {
  *out << "{" << pg::kind_name(event.kind) << " to " << event.to_node << " from " << event.from_node
       << "/" << event.from_conn;
  if (!event.account.empty()) *out << " account " << event.account;
  if (!event.device.empty()) *out << " device " << event.device;
  if (!event.from_device.empty()) *out << " from_device " << event.from_device;
  if (!event.to.empty()) *out << " to " << event.to;
  *out << " conn " << event.conn << " ref " << event.ref << " flag " << event.flag;
  if (!event.code.empty()) *out << " code " << event.code;
  *out << " blob " << event.blob.size() << " bytes, id " << event.id << "}";
}

void PrintTo(const Presence& presence, std::ostream* out) {
  *out << presence.device << "@" << presence.node;
}

void PrintTo(const SlotSide& side, std::ostream* out) { *out << side.conn << "@" << side.node; }

}  // namespace quorvel::relay::nodes

namespace quorvel::relay::nodes_test {

void PgNodesTest::SetUp() {
  conninfo_ = testing::pg_cluster().create_database();
  store_ = must(store::open_postgres_store(conninfo_));
  // Its own session, so a test's SQL does not run inside a transaction of the store or of a node.
  admin_ = must(store::pg::Connection::open(conninfo_));
}

TestNode PgNodesTest::start_node() {
  TestNode node;
  node.nodes = must(nodes::open_postgres_nodes(conninfo_, kStalledAfter));
  node.id = must(node.nodes.register_node());
  return node;
}

// The first device creates the account, and its name is then passed with each later registration:
// {"a1", "a2", "a3"} creates with a1, then registers a2 and a3 through a1. An empty list creates
// nothing.
void PgNodesTest::create_account(const std::string& account,
                                 const std::vector<std::string>& devices) {
  for (size_t i = 0; i < devices.size(); ++i) {
    store::DeviceRow row;
    row.account = account;
    row.device = devices[i];
    // The bytes of the name serve as the key, so devices with different names get different keys.
    row.pubkey.assign(devices[i].begin(), devices[i].end());
    row.registered_ms = 1000;
    if (i == 0) {
      ASSERT_EQ(must(store().create_account(row)), store::Outcome::Ok) << account;
    } else {
      ASSERT_EQ(must(store().register_device(row, devices[0], 100)).outcome, store::Outcome::Ok) << devices[i];
    }
  }
}

void PgNodesTest::revoke(const std::string& account, const std::string& device) {
  // On behalf of the account's first admin.
  std::string admin;
  for (const auto& entry : must(store().roster(account)).devices) {
    // Only the first admin listed is kept; once the string is filled, later admins are passed
    // over.
    if (entry.admin && admin.empty()) admin = entry.device;
  }
  auto change =
      must(store().admin_device(account, admin, device, sync_proto::DeviceAction::Remove, 2000));
  ASSERT_EQ(change.outcome, store::Outcome::Ok) << "removing " << device;
}

std::vector<Event> PgNodesTest::take_all(TestNode& node) {
  // One take with no byte limit empties the queue as long as it holds at most 100'000 rows.
  std::vector<Event> events = must(node.nodes.take(node.id, 100'000, SIZE_MAX));
  // The builders below leave id at 0, so clearing it here lets whole events compare equal.
  for (Event& event : events) event.id = 0;
  return events;
}

store::pg::Rows PgNodesTest::sql(const char* statement,
                                 std::initializer_list<store::pg::Param> params) {
  return must(admin_->exec(statement, params));
}

// Reads the first column of the first row, so the statement has to return a row with an integer
// there, as count(*) does.
int64_t PgNodesTest::sql_int(const char* statement,
                             std::initializer_list<store::pg::Param> params) {
  return must(sql(statement, params).int_at(0, 0));
}

// Ages the stored beat instead of waiting. An hour is well past the one-minute limit of the
// reaping tests, but a later beat of the node makes it live again.
void PgNodesTest::stop_beating(const TestNode& node) {
  sql("UPDATE relay_nodes SET beat_at = beat_at - interval '1 hour' WHERE id = $1",
      {store::pg::int8(node.id)});
}

Result<bool> claim(TestNode& node, uint64_t slot, uint64_t conn, Millis life) {
  QV_ASSIGN(nodes::Claim claimed, node.nodes.claim_slot(slot, node.id, conn,
                                                        "slot-opener-" + std::to_string(conn), life, 1000));
  return claimed == nodes::Claim::Claimed;
}

Event peer(NodeId to, NodeId from, const std::string& account, const std::string& device,
           bool online) {
  // Fields not named here keep their defaults, so comparing whole events also checks that nothing
  // unexpected was set.
  return {.to_node = to, .kind = EventKind::Peer, .from_node = from, .account = account,
          .device = device, .flag = online};
}

Event kick(NodeId to, NodeId from, const std::string& account, const std::string& device,
           uint64_t conn) {
  return {.to_node = to, .kind = EventKind::Kick, .from_node = from, .account = account,
          .device = device, .conn = conn};
}

Event direct(NodeId to, NodeId from, uint64_t from_conn, uint64_t ref, const std::string& device,
             std::vector<uint8_t> blob) {
  // The name goes into both device and to, and from_device is the fixed "sender".
  return {.to_node = to, .kind = EventKind::Direct, .from_node = from, .from_conn = from_conn,
          .device = device, .from_device = "sender", .to = device, .ref = ref,
          .blob = std::move(blob)};
}

Event not_online(NodeId to, NodeId from, uint64_t conn, uint64_t ref) {
  // Mirrors a Direct message back to its sender: direct(n2, n3, 31, 7, ...) left unanswered by n2
  // becomes not_online(n3, n2, 31, 7), the sender's from_conn turning into conn.
  return {.to_node = to, .kind = EventKind::Answer, .from_node = from, .conn = conn, .ref = ref,
          .code = "not_online"};
}

Event pair_left(NodeId to, NodeId from, uint64_t from_conn, uint64_t conn, uint64_t slot) {
  // from_conn is the side that left, conn the side being told, and the slot number travels in ref.
  // If connection 21 on n2 opened slot 1 and 31 on n3 joined it, n2's end gives pair_left(n3, n2,
  // 21, 31, 1).
  return {.to_node = to, .kind = EventKind::PairEnd, .from_node = from, .from_conn = from_conn,
          .conn = conn, .ref = slot, .flag = false};
}

}  // namespace quorvel::relay::nodes_test
