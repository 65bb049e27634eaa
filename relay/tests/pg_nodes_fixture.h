// The nodes' PostgreSQL backend on a fresh database of the binary's own
// test cluster per test, with the store on the same database to make
// accounts and devices, and as many Nodes records as a test needs, each
// playing a relay process of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "nodes/nodes.h"
#include "store/pg_connection.h"
#include "store/store.h"
#include "support/at_once.h"
#include "support/must.h"

namespace quorvel::relay::nodes {

// Failures print the fields that matter, not bytes.
void PrintTo(const Event& event, std::ostream* out);
void PrintTo(const Presence& presence, std::ostream* out);
void PrintTo(const SlotSide& side, std::ostream* out);

}  // namespace quorvel::relay::nodes

namespace quorvel::relay::nodes_test {

using nodes::Event;
using nodes::EventKind;
using nodes::Millis;
using nodes::NodeId;
using nodes::Nodes;
using nodes::Presence;

using testing::must;

// Connection ids and tickets with the top bit set, which only survive the
// bigint columns when they are bit-cast both ways.
inline constexpr uint64_t kHighConn = 0xF000'0000'0000'0001;
inline constexpr uint64_t kHighRef = 0x8000'0000'0000'0000;

// How long a test node's transaction may stall: longer than any test runs,
// so that only a test that means to freeze a session sees it ended.
inline constexpr Millis kStalledAfter{600'000};

// One relay process: its own record (its own connection) and the node it
// registered.
struct TestNode {
  Nodes nodes;
  NodeId id = 0;
};

using testing::at_once;

class PgNodesTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A new process on the test's database, registered as a node.
  TestNode start_node();
  // `account` with `devices`, the first its admin.
  void create_account(const std::string& account, const std::vector<std::string>& devices);
  void revoke(const std::string& account, const std::string& device);

  // Everything queued for `node`, removed, oldest first, ids cleared.
  std::vector<Event> take_all(TestNode& node);

  // SQL of the test's own on a connection of its own, its values bound.
  store::pg::Rows sql(const char* statement, std::initializer_list<store::pg::Param> params = {});
  int64_t sql_int(const char* statement, std::initializer_list<store::pg::Param> params = {});
  // Sets the node's last beat an hour back, as a node that stopped has.
  void stop_beating(const TestNode& node);

  const std::string& conninfo() const { return conninfo_; }
  store::Store& store() { return *store_; }

 private:
  std::string conninfo_;
  std::optional<store::Store> store_;
  std::optional<store::pg::Connection> admin_;
};

// claim_slot by a device of the connection's own ("slot-opener-CONN"),
// far from the device's slot limit: true when claimed, false when the
// number is in use.
Result<bool> claim(TestNode& node, uint64_t slot, uint64_t conn, Millis life);

// The events a node would get, as the tests expect them (ids left 0).
Event peer(NodeId to, NodeId from, const std::string& account, const std::string& device,
           bool online);
Event kick(NodeId to, NodeId from, const std::string& account, const std::string& device,
           uint64_t conn);
Event direct(NodeId to, NodeId from, uint64_t from_conn, uint64_t ref, const std::string& device,
             std::vector<uint8_t> blob = {});
Event not_online(NodeId to, NodeId from, uint64_t conn, uint64_t ref);
Event pair_left(NodeId to, NodeId from, uint64_t from_conn, uint64_t conn, uint64_t slot);

}  // namespace quorvel::relay::nodes_test
