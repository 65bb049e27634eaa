// Rosters and device administration over several nodes: a change made on
// one node is pushed to the account's devices on the others with the next
// revision, and a device removed on one node is closed on the one it is
// online on.
#include "admin_race.h"
#include "nodes_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::DeviceAction;
using sync_proto::Lane;
using sync_proto::RosterEntry;
using sync_proto::ServerMsg;

void expect_roster(const std::optional<ServerMsg::Roster>& roster, uint64_t revision,
                   const std::vector<RosterEntry>& devices) {
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->revision, revision);
  EXPECT_EQ(roster->devices, devices);
}

void expect_ok(RelayClient& client, const std::string& target, DeviceAction action) {
  auto ok = client.expect<ServerMsg::DeviceAdminOk>();
  if (!ok) return;
  EXPECT_EQ(ok->target, target);
  EXPECT_EQ(ok->action, action);
}

// Asks for the roster: the node's own view of it.
void expect_asked_roster(RelayClient& client, uint64_t n, uint64_t revision) {
  client.send(ClientMsg{ClientMsg::RosterReq{n}});
  auto roster = client.expect<ServerMsg::Roster>();
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->request, std::optional<uint64_t>(n));
  EXPECT_EQ(roster->revision, revision);
}

class NodesRosters : public TwoNodes {};

// The remover's right is decided by the shared database under the
// account's lock, not by its node's copy of the roster, which hears of a
// demotion on another node only later (admin_race.h).
TEST_F(NodesRosters, ARemovalNeverOutlivesTheRemoversAdminRightMadeOnAnotherNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  const AdminRaceTally tally = race_demotion_against_removal(url(1), url(2), 15);
  EXPECT_EQ(tally.removed_first + tally.refused, 15);
}

TEST_F(NodesRosters, AChangeOnOneNodeIsPushedToTheOtherWithTheNextRevision) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  const std::string& a_id = a.device.device;
  const std::string& b_id = b_device.device;

  // A device added on node 1 (revision 3) is known on node 2 at once.
  const TestDevice c_device = add_device(url(1), a);
  const std::string& c_id = c_device.device;
  expect_roster(expect_pushed_roster(*b), 3, {{a_id, true}, {b_id, false}, {c_id, false}});
  b->send(numbered_send(1, c_id, Lane::Mail));
  expect_ack(*b, 1);

  // An admin granted on node 1 (4).
  a->send(device_admin(a.device, a->nonce(), b_id, DeviceAction::GrantAdmin));
  expect_roster(expect_pushed_roster(*a), 4, {{a_id, true}, {b_id, true}, {c_id, false}});
  expect_ok(*a, b_id, DeviceAction::GrantAdmin);
  expect_roster(expect_pushed_roster(*b), 4, {{a_id, true}, {b_id, true}, {c_id, false}});
  expect_asked_roster(*b, 10, 4);

  // The new admin, on node 2, grants one in turn (5) and adds a device (6).
  b->send(device_admin(b_device, b->nonce(), c_id, DeviceAction::GrantAdmin));
  expect_roster(expect_pushed_roster(*b), 5, {{a_id, true}, {b_id, true}, {c_id, true}});
  expect_ok(*b, c_id, DeviceAction::GrantAdmin);
  expect_roster(expect_pushed_roster(*a), 5, {{a_id, true}, {b_id, true}, {c_id, true}});
  expect_asked_roster(*a, 11, 5);

  const TestDevice d_device = add_device(url(2), b);
  ASSERT_TRUE(b.roster);
  EXPECT_EQ(b.roster->revision, 6u);
  expect_roster(expect_pushed_roster(*a), 6,
                {{a_id, true}, {b_id, true}, {c_id, true}, {d_device.device, false}});
  a->send(numbered_send(2, d_device.device, Lane::Mail));
  expect_ack(*a, 2);

  a->expect_silence(kQuietAcrossNodes);
  b->expect_silence(kQuietAcrossNodes);
}

// Reads until `client` has had the answer to its own change and the roster
// of `revision`: every roster pushed meanwhile is newer than the one
// before, and the last is `devices`.
void expect_rosters_up_to(RelayClient& client, uint64_t since, uint64_t revision,
                          const std::vector<RosterEntry>& devices, const std::string& own_target) {
  bool answered = false;
  uint64_t last = since;
  std::optional<ServerMsg::Roster> newest;
  while (!answered || last < revision) {
    Received got = client.recv();
    const auto* msg = std::get_if<ServerMsg>(&got);
    ASSERT_TRUE(msg) << describe(got) << " before revision " << revision;
    if (const auto* ok = std::get_if<ServerMsg::DeviceAdminOk>(&msg->kind)) {
      EXPECT_FALSE(answered) << "a second DeviceAdminOk";
      EXPECT_EQ(ok->target, own_target);
      answered = true;
    } else if (const auto* roster = std::get_if<ServerMsg::Roster>(&msg->kind)) {
      EXPECT_FALSE(roster->request.has_value());
      EXPECT_GT(roster->revision, last) << "a roster no newer than the one before";
      ASSERT_LE(roster->revision, revision) << show(*msg);
      last = roster->revision;
      newest = *roster;
    } else {
      FAIL() << "expected Roster or DeviceAdminOk, got " << show(*msg);
    }
  }
  expect_roster(newest, revision, devices);
}

TEST_F(NodesRosters, ChangesMadeOnTwoNodesAtOnceArePushedNewestLast) {
  ASSERT_NO_FATAL_FAILURE(start());
  across_two_nodes();
  const TestDevice c_device = add_device(url(1), a);
  expect_pushed_roster(*b);
  const TestDevice d_device = add_device(url(1), a);
  expect_pushed_roster(*b);
  a->send(device_admin(a.device, a->nonce(), b_device.device, DeviceAction::GrantAdmin));
  expect_pushed_roster(*a);
  expect_ok(*a, b_device.device, DeviceAction::GrantAdmin);
  expect_pushed_roster(*b);

  // Each round a (node 1) changes c and b (node 2) changes d at the same
  // time: two revisions, pushed to both in whatever order they were made.
  uint64_t revision = 5;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const bool grant = round % 2 == 0;
    const DeviceAction action = grant ? DeviceAction::GrantAdmin : DeviceAction::RevokeAdmin;
    a->send(device_admin(a.device, a->nonce(), c_device.device, action));
    b->send(device_admin(b_device, b->nonce(), d_device.device, action));
    const std::vector<RosterEntry> devices = {{a.device.device, true},
                                              {b_device.device, true},
                                              {c_device.device, grant},
                                              {d_device.device, grant}};
    expect_rosters_up_to(*a, revision, revision + 2, devices, c_device.device);
    expect_rosters_up_to(*b, revision, revision + 2, devices, d_device.device);
    revision += 2;
  }
  a->expect_silence(kQuietAcrossNodes);
  b->expect_silence(kQuietAcrossNodes);
}

struct RemovalCase {
  const char* name;
  int admin;     // the node of the admin that removes
  int target;    // the node the removed device is online on
  int observer;  // the node of a third device of the account
};

class NodesAdmin : public TwoNodes {};

TEST_F(NodesAdmin, ADeviceRemovedOnOneNodeIsClosedOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(start());
  const RemovalCase cases[] = {
      {"removed from node 1, online on node 2 beside the observer", 1, 2, 2},
      {"removed from node 2, online on node 1, the observer beside the admin", 2, 1, 2},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Online admin = sign_in(url(c.admin), create_account(url(c.admin)).device);
    const TestDevice target_device = add_device(url(c.admin), admin);
    const TestDevice observer_device = add_device(url(c.admin), admin);
    Online target = come_online(url(c.target), target_device, {&admin});
    Online observer = come_online(url(c.observer), observer_device, {&admin, &target});
    const std::string& gone = target_device.device;

    admin->send(device_admin(admin.device, admin->nonce(), gone, DeviceAction::Remove));
    const ServerMsg roster =
        pushed_roster_msg(4, {{admin.device.device, true}, {observer_device.device, false}});
    EXPECT_EQ(shown(collect(*admin, 3)),
              shown({roster, ServerMsg{ServerMsg::DeviceAdminOk{gone, DeviceAction::Remove}},
                     peer_msg(gone, false)}));
    EXPECT_EQ(shown(collect(*observer, 2)), shown({roster, peer_msg(gone, false)}));

    // The removed device may hear the new roster before it is closed, and
    // nothing else.
    Received got = target->recv();
    if (const auto* msg = std::get_if<ServerMsg>(&got)) {
      EXPECT_EQ(show(*msg), show(roster));
      got = target->recv();
    }
    const auto* closed = std::get_if<Closed>(&got);
    ASSERT_TRUE(closed) << describe(got);
    EXPECT_EQ(closed->code, 1008);
    admin->expect_silence(kQuietAcrossNodes);
    observer->expect_silence(kQuietAcrossNodes);

    // Out on every node, and unknown to the account's devices on both.
    for (int number : {1, 2}) {
      SCOPED_TRACE(number);
      Dial back = RelayClient::connect(url(number));
      ASSERT_TRUE(back.client) << back.error;
      back.client->send(auth(target_device, back.client->nonce()));
      expect_err(*back.client, "auth_failed");
    }
    admin->send(numbered_send(1, gone, Lane::Mail));
    expect_nack(*admin, 1, "unknown_device");
    observer->send(numbered_send(1, gone, Lane::Direct));
    expect_nack(*observer, 1, "unknown_device");
    admin->expect_silence(kQuietAcrossNodes);
  }
}

// A device that signs in while a removal is being stored reads the new
// roster itself; the account's other devices, here and on the other node,
// are still pushed it, and the removed device is still closed there.
TEST_F(NodesAdmin, ARemovalRacingASignInIsPushedAndClosesTheDeviceOnTheOtherNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Online admin = sign_in(url(1), create_account(url(1)).device);
    const TestDevice target_device = add_device(url(1), admin);
    const TestDevice late_device = add_device(url(1), admin);
    Online target = come_online(url(2), target_device, {&admin});
    Dial late = RelayClient::connect(url(1));
    ASSERT_TRUE(late.client) << late.error;
    const std::string& gone = target_device.device;

    admin->send(device_admin(admin.device, admin->nonce(), gone, DeviceAction::Remove));
    late.client->send(auth(late_device, late.client->nonce()));

    const ServerMsg roster = pushed_roster_msg(4, {{admin.device.device, true}, {late_device.device, false}});
    EXPECT_EQ(shown(collect(*admin, 4)),
              shown({roster, ServerMsg{ServerMsg::DeviceAdminOk{gone, DeviceAction::Remove}},
                     peer_msg(gone, false), peer_msg(late_device.device, true)}));
    // Before its close the removed device may hear the late device come
    // and the new roster.
    Received got = target->recv();
    for (int heard = 0; heard < 2 && std::holds_alternative<ServerMsg>(got); ++heard) got = target->recv();
    const auto* closed = std::get_if<Closed>(&got);
    ASSERT_TRUE(closed) << describe(got);
    EXPECT_EQ(closed->code, 1008);
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
