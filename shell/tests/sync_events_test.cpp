// How each sync event of a space reaches the windows: which window, in
// which order, with which payload.
#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "spaces/space_registry.h"

namespace quorvel::testing {
namespace {

using sync::transport::SyncEvent;

// Each row hands one event to forward_sync_event and compares everything the shell recorded, so a
// missing, extra or reordered send fails as surely as a wrong payload. NameChanged is the row
// where order matters: "capture" is sent to before "notebook". Payloads are compared as text with
// their keys in alphabetical order, so Pair gives "detail", "phase", "space", although the event
// takes the phase first.
TEST(SyncEventForwarding, EachEventGoesToItsWindowsWithSortedMembers) {
  struct Case {
    SyncEvent event;
    std::vector<SentEvent> sent;
  };
  const std::string space = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  // The whole payload of the events that carry no data of their own.
  const std::string only_space = R"({"space":"01JAAAAAAAAAAAAAAAAAAAAAAA"})";
  const Case cases[] = {
      {{SyncEvent::Changed{}}, {{"notebook", "sync-changed", only_space}}},
      {{SyncEvent::NameChanged{}},
       {{"capture", "space-name-changed", only_space}, {"notebook", "space-name-changed", only_space}}},
      {{SyncEvent::Toast{"已连上"}},
       {{"notebook", "sync-toast", R"({"msg":"已连上","space":"01JAAAAAAAAAAAAAAAAAAAAAAA"})"}}},
      {{SyncEvent::Pair{"failed", "配对码不对"}},
       {{"notebook", "sync-pair",
         R"({"detail":"配对码不对","phase":"failed","space":"01JAAAAAAAAAAAAAAAAAAAAAAA"})"}}},
      {{SyncEvent::Boot{-1, 0}},
       {{"notebook", "sync-boot", R"({"received":-1,"space":"01JAAAAAAAAAAAAAAAAAAAAAAA","total":0})"}}},
  };
  for (const Case& c : cases) {
    // A new recorder for each row, so that events() holds only what this row's event sent.
    RecordingShell shell;
    app_lib::spaces::forward_sync_event(shell.port(), space, c.event);
    EXPECT_EQ(shell.events(), c.sent);
  }
}

TEST(SyncEventForwarding, StatusCarriesTheRecordWithItsMembersSorted) {
  RecordingShell shell;
  sync::transport::SyncStatus status;
  status.state = "online";
  // One entry is enough to show that nested records are sorted too: "admin" comes out before
  // "device".
  status.roster = std::vector<sync_proto::RosterEntry>{{"D1", true}};
  app_lib::spaces::forward_sync_event(shell.port(), "main", SyncEvent{SyncEvent::Status{status}});
  // Stops the test here if nothing was sent, since the lines below index the first event.
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].target, "notebook");
  EXPECT_EQ(shell.events()[0].payload,
            R"({"space":"main","status":{"account_id":null,"clock_skew":false,"configured":false,)"
            R"("device_id":null,"error":null,"frozen":[],"lan_disabled":[],"lan_peers":0,)"
            R"("lan_warning":null,"ops_notice":null,"peers_online":0,"poison_breaker":null,)"
            R"("quarantined":[],"roster":[{"admin":true,"device":"D1"}],"server_url":null,"skew":false,)"
            R"("state":"online","suspended":0}})");
}

}  // namespace
}  // namespace quorvel::testing
