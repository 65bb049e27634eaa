// The roster the LAN gate keeps between sessions, on real space files: the
// server's rosters are stored with their account, a session's end and a
// restart apply the stored one instead of allowing every device, a roster
// of another account is never applied, and a damaged one allows none.
#include "sync/transport/roster_keep.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_keys.h"
#include "support/test_space.h"
#include "sync/transport/common/stored_roster.h"

namespace quorvel::sync::transport {
namespace {

using testing::must;
using testing::must_ok;
using testing::TestSpace;
using Roster = std::vector<sync_proto::RosterEntry>;

// The two ids differ in their last character alone, so a comparison that ignored the end of an id
// would fail the wrong-account test. The first id is also written out in the damaged texts and the
// expected JSON below, which must change with it.
constexpr const char* kRosterAccount = "01HACC0000000000000000000A";
constexpr const char* kOtherAccount = "01HACC0000000000000000000B";

// A space runtime's slot over one space database; `restart` makes a new
// slot as a fresh process would.
struct Runtime {
  // The database belongs to the Runtime and not to the slot, so it is what carries a roster over a
  // restart.
  TestSpace space;
  EventQueue queue = make_event_queue();
  SharedStatus status = make_shared_status();
  std::unique_ptr<EngineSlot> slot = fresh_slot();

  // The flag and the peer caps are new objects on each call, so a new slot shares no state in
  // memory with the one it replaces.
  static std::unique_ptr<EngineSlot> fresh_slot() {
    return std::make_unique<EngineSlot>(true, std::make_shared<transport::EngineFlag>(),
                                        std::make_shared<engine::PeerCaps>());
  }
  RosterApplied server_sends(const Roster& roster, const char* account = kRosterAccount) {
    return take_server_roster(*slot, space.conn, account, roster, status, queue.sender);
  }
  // Keeps the slot and whatever roster its gate holds; restart differs only in replacing the slot
  // before the same restore.
  RosterApplied session_ends(const char* account = kRosterAccount) {
    return restore_roster(*slot, space.conn, account, status, queue.sender);
  }
  RosterApplied restart(const char* account = kRosterAccount) {
    slot = fresh_slot();
    return restore_roster(*slot, space.conn, account, status, queue.sender);
  }
  // Asks in the fixed order A, B, C, so the result doesn't depend on the roster's order. No roster
  // in these tests lists C: "ABC" therefore means that no roster is in force, and "" that one
  // denies all three.
  std::string allowed() const {
    std::string out;
    for (const char* device : {"A", "B", "C"}) {
      if (slot->gate_allows(device)) out += device;
    }
    return out;
  }
};

TEST(RosterKeep, TheLastRosterHoldsWhileOfflineAndAcrossRestarts) {
  enum class Step { Server, SessionEnds, Restart };
  struct Event {
    Step step;
    Roster roster;  // Server only
    const char* allowed_after;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
  };
  // B is no admin and still expected in "AB": the gate goes by being listed, not by the admin
  // flag.
  const Roster ab = {{"A", true}, {"B", false}};
  const Roster a = {{"A", true}};
  const Case cases[] = {
      {"a fresh runtime with nothing stored allows every device",
       {{Step::Restart, {}, "ABC"}, {Step::SessionEnds, {}, "ABC"}}},
      {"a removed device stays denied after the session ends and after a restart",
       {{Step::Server, ab, "AB"}, {Step::Server, a, "A"}, {Step::SessionEnds, {}, "A"}, {Step::Restart, {}, "A"}}},
      {"a removal on the server still reaches the gate at the next roster",
       {{Step::Server, ab, "AB"}, {Step::Restart, {}, "AB"}, {Step::Server, a, "A"}, {Step::SessionEnds, {}, "A"}}},
      {"a device added back is allowed again", {{Step::Server, a, "A"}, {Step::Server, ab, "AB"}, {Step::Restart, {}, "AB"}}},
      {"an empty roster denies every device, also offline", {{Step::Server, {}, ""}, {Step::SessionEnds, {}, ""}}},
      {"a device listed twice is allowed", {{Step::Server, {{"A", true}, {"A", false}}, "A"}, {Step::Restart, {}, "A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime runtime;
    for (size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE(i);
      const Event& e = c.events[i];
      RosterApplied applied = e.step == Step::Server    ? runtime.server_sends(e.roster)
                              : e.step == Step::Restart ? runtime.restart()
                                                        : runtime.session_ends();
      // Holds for the first case too: finding nothing stored is no error, unlike finding something
      // unreadable.
      EXPECT_TRUE(applied.stored.ok());
      // Checked after each event, so a wrong state in the middle of a case can't be hidden by a
      // later roster.
      EXPECT_EQ(runtime.allowed(), e.allowed_after);
    }
  }
}

TEST(RosterKeep, ARosterOfAnotherAccountIsNotApplied) {
  Runtime runtime;
  runtime.server_sends({{"A", true}}, kOtherAccount);
  EXPECT_EQ(runtime.allowed(), "A");
  // The configuration's account never received a roster: none is known.
  runtime.session_ends(kRosterAccount);
  // The same slot allowed just "A" a moment ago, so the restore has to lift the limit actively;
  // leaving the gate untouched would fail here.
  EXPECT_EQ(runtime.allowed(), "ABC");
  runtime.restart(kRosterAccount);
  EXPECT_EQ(runtime.allowed(), "ABC");
  // No value means that no roster is known, which allows every device; an empty roster would be a
  // value and deny them all.
  EXPECT_FALSE(must(roster_to_apply(runtime.space.conn, kRosterAccount)).has_value());
  // The roster's own account still gets it back.
  runtime.restart(kOtherAccount);
  // The restores for the first account must have left the stored text in place, or there would be
  // nothing to apply here.
  EXPECT_EQ(runtime.allowed(), "A");
}

TEST(RosterKeep, ADamagedStoredRosterAllowsNoDevice) {
  // In turn: no JSON, no object, no roster, a device that is a number, and an account that is a
  // number. The last must count as damaged, not as the roster of another account, which would open
  // the gate.
  const char* damaged[] = {"not json", "[]", R"({"account_id":"01HACC0000000000000000000A"})",
                           R"({"account_id":"01HACC0000000000000000000A","roster":[{"device":1,"admin":true}]})",
                           R"({"account_id":7,"roster":[]})"};
  for (const char* stored : damaged) {
    SCOPED_TRACE(stored);
    Runtime runtime;
    must_ok(meta_put(runtime.space.conn, "lan_roster", stored));
    const RosterApplied applied = runtime.restart();
    ASSERT_FALSE(applied.stored.ok());
    EXPECT_EQ(applied.stored.error().message,
              "sync_meta 里保存的设备名单无法解读(库损坏?),局域网直连暂不放行任何设备");
    EXPECT_EQ(runtime.allowed(), "");
    // The next roster from the server replaces it.
    EXPECT_TRUE(runtime.server_sends({{"B", false}}).stored.ok());
    // The new slot shows that the stored text was replaced, not just the roster in the old gate.
    runtime.restart();
    EXPECT_EQ(runtime.allowed(), "B");
  }
}

TEST(RosterKeep, StoresTheServersOrderAndFlags) {
  TestSpace space;
  // B stands first and is no admin, so sorting by name or putting admins first would change the
  // stored text.
  const Roster roster = {{"B", false}, {"A", true}};
  must_ok(store_roster(space.conn, kRosterAccount, roster));
  // Compares the exact text, so the names of the keys, their order and the lack of spaces are
  // fixed as well.
  EXPECT_EQ(*must(meta_get(space.conn, "lan_roster")),
            R"({"account_id":"01HACC0000000000000000000A","roster":[{"device":"B","admin":false},{"device":"A","admin":true}]})");
  EXPECT_EQ(must(roster_to_apply(space.conn, kRosterAccount)), std::optional<Roster>(roster));
}

}  // namespace
}  // namespace quorvel::sync::transport
