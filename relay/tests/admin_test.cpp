// Device administration: removing a device (revoked for good and
// disconnected at once), a device leaving by removing itself, granting and
// revoking admin, and the refusals.
#include <functional>

#include "admin_race.h"
#include "scenario_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::DeviceAction;
using sync_proto::RosterEntry;
using sync_proto::ServerMsg;

class Admin : public RelayScenario {
 protected:
  void expect_ok(RelayClient& client, const std::string& target, DeviceAction action) {
    auto ok = client.expect<ServerMsg::DeviceAdminOk>();
    if (!ok) return;
    EXPECT_EQ(ok->target, target);
    EXPECT_EQ(ok->action, action);
  }
};

TEST_F(Admin, ARemovedDeviceIsDisconnectedAndStaysOut) {
  start();
  two_online();
  a->send(device_admin(a.device, a->nonce(), b_device.device, DeviceAction::Remove));
  auto pushed = expect_pushed_roster(*a);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->revision, 3u);
  EXPECT_EQ(pushed->devices, (std::vector<RosterEntry>{{a.device.device, true}}));
  expect_ok(*a, b_device.device, DeviceAction::Remove);
  expect_peer(*a, b_device.device, false);
  expect_pushed_roster(*b);
  EXPECT_EQ(b->expect_closed(), 1008);

  Dial back = RelayClient::connect(url());
  ASSERT_TRUE(back.client) << back.error;
  back.client->send(auth(b_device, back.client->nonce()));
  expect_err(*back.client, "auth_failed");
  a->send(send_msg(1, b_device.device, sync_proto::Lane::Mail));
  auto nack = a->expect<ServerMsg::Nack>();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->code, "unknown_device");
  // Its id is never given out again.
  Dial reuse = RelayClient::connect(url());
  ASSERT_TRUE(reuse.client) << reuse.error;
  TestDevice same_id = make_device(new_ulid());
  same_id.device = b_device.device;
  reuse.client->send(register_first(same_id, reuse.client->nonce()));
  expect_err(*reuse.client, "device_id_taken");
}

// Leaving needs no admin right: a device may always remove itself, and is
// told its removal before it is disconnected.
TEST_F(Admin, ADeviceThatIsNoAdminLeavesTheAccount) {
  start();
  two_online();
  b->send(device_admin(b_device, b->nonce(), b_device.device, DeviceAction::Remove));
  auto pushed = expect_pushed_roster(*b);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->devices, (std::vector<RosterEntry>{{a.device.device, true}}));
  expect_ok(*b, b_device.device, DeviceAction::Remove);
  EXPECT_EQ(b->expect_closed(), 1008);
  auto told = expect_pushed_roster(*a);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->devices, (std::vector<RosterEntry>{{a.device.device, true}}));
  expect_peer(*a, b_device.device, false);
}

TEST_F(Admin, AdminRightsMoveBetweenDevices) {
  start();
  two_online();
  a->send(device_admin(a.device, a->nonce(), b_device.device, DeviceAction::GrantAdmin));
  expect_pushed_roster(*a);
  expect_ok(*a, b_device.device, DeviceAction::GrantAdmin);
  auto granted = expect_pushed_roster(*b);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->devices, (std::vector<RosterEntry>{{a.device.device, true}, {b_device.device, true}}));

  // Granting again changes nothing: answered, but no new roster.
  a->send(device_admin(a.device, a->nonce(), b_device.device, DeviceAction::GrantAdmin));
  expect_ok(*a, b_device.device, DeviceAction::GrantAdmin);
  b->expect_silence();

  b->send(device_admin(b_device, b->nonce(), a.device.device, DeviceAction::RevokeAdmin));
  expect_pushed_roster(*b);
  expect_ok(*b, a.device.device, DeviceAction::RevokeAdmin);
  auto revoked = expect_pushed_roster(*a);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->revision, 4u);
  EXPECT_EQ(revoked->devices, (std::vector<RosterEntry>{{a.device.device, false}, {b_device.device, true}}));
  // a is no admin any more.
  a->send(device_admin(a.device, a->nonce(), b_device.device, DeviceAction::Remove));
  expect_err(*a, "not_admin");
}

// The right is decided where the change is written: a removal that reaches
// the store after the remover's demotion is refused, however the two
// requests cross (admin_race.h).
TEST_F(Admin, ARemovalNeverOutlivesTheRemoversAdminRight) {
  start();
  const AdminRaceTally tally = race_demotion_against_removal(url(), url(), 12);
  EXPECT_EQ(tally.removed_first + tally.refused, 12);
}

struct RefusalCase {
  const char* name;
  std::function<ClientMsg(const TestDevice& a, const std::vector<uint8_t>& nonce, const TestDevice& b)> make;
  bool from_b;  // sent by the device that is not an admin
  const char* code;
};

TEST_F(Admin, RefusalsChangeNothing) {
  start();
  two_online();
  const RefusalCase cases[] = {
      {"the last admin removes itself",
       [](const auto& a1, const auto& nonce, const auto&) {
         return device_admin(a1, nonce, a1.device, DeviceAction::Remove);
       },
       false, "bad_request"},
      {"the last admin gives up its rights",
       [](const auto& a1, const auto& nonce, const auto&) {
         return device_admin(a1, nonce, a1.device, DeviceAction::RevokeAdmin);
       },
       false, "bad_request"},
      {"a device that is no admin",
       [](const auto& a1, const auto& nonce, const auto& b1) {
         return device_admin(b1, nonce, a1.device, DeviceAction::Remove);
       },
       true, "not_admin"},
      {"signed over another connection's nonce",
       [](const auto&, const auto&, const auto& b1) {
         return device_admin(b1, std::vector<uint8_t>(32, 1), b1.device, DeviceAction::Remove);
       },
       false, "auth_failed"},
      {"an unknown target",
       [](const auto& a1, const auto& nonce, const auto&) {
         return device_admin(a1, nonce, new_ulid(), DeviceAction::Remove);
       },
       false, "unknown_device"},
      {"another account",
       [](const auto& a1, const auto& nonce, const auto& b1) {
         auto msg = device_admin(a1, nonce, b1.device, DeviceAction::Remove);
         std::get<ClientMsg::DeviceAdmin>(msg.kind).account = new_ulid();
         return msg;
       },
       false, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Online& actor = c.from_b ? b : a;
    // The signature of the "another connection" case is made by a's key.
    const TestDevice& signer = a.device;
    ClientMsg msg = c.make(signer, actor->nonce(), b_device);
    actor->send(msg);
    expect_err(*actor, c.code);
  }
  a->send(ClientMsg{ClientMsg::RosterReq{2}});
  auto roster = a->expect<ServerMsg::Roster>();
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->revision, 2u);
  b->expect_silence();
}

}  // namespace
}  // namespace quorvel::relay::testing
