// The roster gate: which devices may hold a LAN link after each roster, and
// which ones a new roster just took that right from.
#include "sync/lan/roster_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/lan_net/gate_allows.h"

namespace quorvel::sync::lan {
namespace {

using Roster = std::optional<std::vector<sync_proto::RosterEntry>>;

// An empty list gives an optional that holds an empty vector, a roster that admits nobody. That
// differs from std::nullopt, which stands for no roster and admits everyone.
Roster roster_of(std::vector<std::string> devices) {
  std::vector<sync_proto::RosterEntry> entries;
  for (std::string& device : devices) entries.push_back({std::move(device), false});
  return entries;
}

const std::vector<std::string> kDevices = {"A", "B", "C"};

TEST(RosterGateTest, NewlyDeniedAreTheDevicesAllowedBeforeAndNotNow) {
  struct Case {
    const char* what;
    // Only the last of these matters for the result, since each roster replaces the one before it.
    std::vector<Roster> before;  // applied in turn to a fresh gate
    Roster roster;
    std::vector<std::string> hits;     // among A, B, C
    std::vector<std::string> allowed;  // afterwards, among A, B, C
  } cases[] = {
      {"a first roster denies who it leaves out", {}, roster_of({"A", "B"}), {"C"}, {"A", "B"}},
      {"a shrinking roster denies the one it drops", {roster_of({"A", "B"})}, roster_of({"A"}),
       {"B"}, {"A"}},
      {"a growing roster denies nobody", {roster_of({"A"})}, roster_of({"A", "B"}), {}, {"A", "B"}},
      {"the end of the session allows everyone again", {roster_of({"A"})}, std::nullopt, {},
       {"A", "B", "C"}},
      {"no roster after none denies nobody", {}, std::nullopt, {}, {"A", "B", "C"}},
      {"an empty roster denies every device allowed before", {roster_of({"A", "B"})},
       roster_of({}), {"A", "B"}, {}},
      {"an empty first roster denies everyone", {}, roster_of({}), {"A", "B", "C"}, {}},
      {"the same roster again denies nobody", {roster_of({"B"})}, roster_of({"B"}), {}, {"B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new gate for each case, so no roster carries over from the case before.
    SharedRosterGate shared;
    for (const Roster& earlier : c.before) shared.gate.apply_roster(earlier);
    const NewlyDenied denied = shared.gate.apply_roster(c.roster);
    std::vector<std::string> hits, allowed;
    for (const std::string& device : kDevices) {
      // The denied set is asked device by device and not listed: before a first roster everyone is
      // allowed, and the devices that such a roster shuts out cannot be counted up. For {"A", "B"}
      // on a fresh gate, C is hit although no roster ever named it.
      if (denied.hits(device)) hits.push_back(device);
      if (lan_net::gate_allows(shared, device)) allowed.push_back(device);
    }
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(allowed, c.allowed);
  }
}

TEST(RosterGateTest, AFreshGateAllowsEveryDevice) {
  SharedRosterGate shared;
  // Even the empty id passes, because without a roster there is no membership to look up.
  for (const char* device : {"A", "01HDEV0000000000000000000A", ""}) {
    EXPECT_TRUE(lan_net::gate_allows(shared, device)) << device;
  }
}

TEST(RosterGateTest, OnlyTheDeviceIdCountsAndMembershipIsExactText) {
  SharedRosterGate shared;
  // A listed twice, once as admin and once not.
  shared.gate.apply_roster(std::vector<sync_proto::RosterEntry>{{"A", true}, {"A", false}});
  EXPECT_TRUE(lan_net::gate_allows(shared, "A"));
  // The two entries fold into one member, and the differing admin flags leave no trace in the set.
  EXPECT_EQ(shared.gate.allowed, DeviceSet{"A"});
  // Other case, a trailing space, a longer id and the empty id are all refused, so ids must not be
  // trimmed or folded on the way to the gate.
  for (const char* other : {"a", "A ", "AA", ""}) {
    EXPECT_FALSE(lan_net::gate_allows(shared, other)) << "'" << other << "'";
  }
}

}  // namespace
}  // namespace quorvel::sync::lan
