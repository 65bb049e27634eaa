/*
 * Checks the status record of a sync session: its two JSON forms and what retiring a session does
 * to it. One form keeps a fixed field order, the other sorts the names of every object. Two
 * builders supply a record of defaults and a record with all fields filled, and the tests compare
 * whole texts or whole records, so a lost, added or moved field shows up. The retiring test also
 * follows the change into the event queue.
 */
#include "sync/transport/common/sync_status.h"

#include <gtest/gtest.h>

#include "sync/transport/common/retired_status.h"
#include "sync/transport/common/set_status.h"

namespace quorvel::sync::transport {
namespace {

// Only the state is set; the other fields keep their defaults, which the expected JSON spells out
// as false, 0, null or an empty array.
SyncStatus reset_record() {
  SyncStatus status;
  status.state = "off";
  return status;
}

// Each field differs from its value in the reset record, so a field left out of the JSON or
// cleared by mistake is noticed. A new field of SyncStatus needs such a value here too.
SyncStatus full_record() {
  SyncStatus s;
  s.configured = true;
  s.state = "online";
  s.account_id = "ACC";
  s.device_id = "DEV";
  s.server_url = "wss://relay.example";
  s.peers_online = 2;
  s.error = "E";
  s.frozen = {"F1", "F2"};
  s.quarantined = {"Q"};
  s.poison_breaker = "P";
  s.suspended = 3;
  s.skew = true;
  s.clock_skew = true;
  s.lan_warning = "W";
  s.lan_disabled = {"L"};
  s.lan_peers = 4;
  s.ops_notice = "O";
  s.roster = std::vector<sync_proto::RosterEntry>{{"DEV", true}, {"OTHER", false}};
  return s;
}

TEST(SyncStatusJsonTest, ResetRecordIsTheDocumentedText) {
  EXPECT_EQ(to_json(reset_record()).dump(),
            R"({"configured":false,"state":"off","account_id":null,"device_id":null,"server_url":null,)"
            R"("peers_online":0,"error":null,"frozen":[],"quarantined":[],"poison_breaker":null,"suspended":0,)"
            R"("skew":false,"clock_skew":false,"lan_warning":null,"lan_disabled":[],"lan_peers":0,)"
            R"("ops_notice":null,"roster":null})");
}

TEST(SyncStatusJsonTest, FullRecordInDeclarationOrder) {
  EXPECT_EQ(to_json(full_record()).dump(),
            R"({"configured":true,"state":"online","account_id":"ACC","device_id":"DEV",)"
            R"("server_url":"wss://relay.example","peers_online":2,"error":"E","frozen":["F1","F2"],)"
            R"("quarantined":["Q"],"poison_breaker":"P","suspended":3,"skew":true,"clock_skew":true,)"
            R"("lan_warning":"W","lan_disabled":["L"],"lan_peers":4,"ops_notice":"O",)"
            R"("roster":[{"device":"DEV","admin":true},{"device":"OTHER","admin":false}]})");
}

TEST(SyncStatusJsonTest, EventFormSortsEveryObjectByName) {
  // Sorting reaches into nested objects: in the roster entries "admin" now precedes "device".
  // Arrays keep their own order.
  EXPECT_EQ(to_sorted_json(full_record()).dump(),
            R"({"account_id":"ACC","clock_skew":true,"configured":true,"device_id":"DEV","error":"E",)"
            R"("frozen":["F1","F2"],"lan_disabled":["L"],"lan_peers":4,"lan_warning":"W","ops_notice":"O",)"
            R"("peers_online":2,"poison_breaker":"P","quarantined":["Q"],)"
            R"("roster":[{"admin":true,"device":"DEV"},{"admin":false,"device":"OTHER"}],)"
            R"("server_url":"wss://relay.example","skew":true,"state":"online","suspended":3})");
}

TEST(SyncStatusJsonTest, ReceivedEmptyRosterIsAnEmptyArrayNotNull) {
  SyncStatus status;
  // An engaged optional holding no entries means a roster arrived and was empty; an unset one is
  // written as null. Equality must tell them apart as well, which the last check covers.
  status.roster = std::vector<sync_proto::RosterEntry>{};
  EXPECT_EQ(to_json(status)["roster"].dump(), "[]");
  EXPECT_EQ(to_sorted_json(status)["roster"].dump(), "[]");
  EXPECT_NE(status, SyncStatus{});
}

TEST(RetiredStatusTest, RetiringEmptiesTheEngineAndLinkFieldsOnly) {
  SharedStatus status = make_shared_status();
  status->value = full_record();
  EventQueue queue = make_event_queue();

  set_status(status, queue.sender, apply_retired_status);
  // The expected record starts from the full one and clears five fields. Comparing all of it also
  // proves that the others, such as the error and the roster, survive.
  SyncStatus expected = full_record();
  expected.lan_peers = 0;
  expected.suspended = 0;
  expected.frozen.clear();
  expected.quarantined.clear();
  expected.poison_breaker.reset();
  EXPECT_EQ(status->value, expected);
  // try_next takes the event out of the queue, so the later empty answer shows that the second
  // call added none.
  EXPECT_EQ(queue.receiver.try_next(), (SyncEvent{SyncEvent::Status{expected}}));

  // Retiring a slot already retired changes nothing and sends nothing.
  set_status(status, queue.sender, apply_retired_status);
  EXPECT_EQ(queue.receiver.try_next(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::sync::transport
