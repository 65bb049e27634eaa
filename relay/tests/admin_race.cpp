/*
 * Sends two competing administration requests in one of three orders, then reads both sessions up
 * to the same roster revision before judging which request won. The judgement rests on the rosters
 * gathered from both devices, not on which answer arrived first. The revision is carried from
 * round to round and has to count each roster change made on the way, because the reads wait for
 * numbers computed from it. A step that fails leaves a GTest failure, and the rounds stop there
 * with the tally so far.
 */
#include "admin_race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "scenario_steps.h"

namespace quorvel::relay::testing {

namespace {

using sync_proto::ClientMsg;
using sync_proto::DeviceAction;
using sync_proto::RosterEntry;
using sync_proto::ServerMsg;

// The answer to a device's administration request: Ok, or the Err's code.
struct AdminAnswer {
  bool ok = false;
  std::string code;
};

// Reads the device's messages, adding the pushed rosters to `rosters` (the
// device's own), until the answer to its administration request has come
// and it has seen a roster of at least `revision` (0: any). Nothing when
// something else comes or time runs out (with a GTest failure).
std::optional<AdminAnswer> read_answer(Online& who, bool wants_answer, uint64_t revision,
                                       std::vector<ServerMsg::Roster>& rosters) {
  std::optional<AdminAnswer> answer;
  uint64_t newest = 0;
  // Rosters read by an earlier call count too. Without this, a second call with the same vector
  // would wait for a revision that has already been taken off the connection.
  for (const ServerMsg::Roster& roster : rosters) newest = std::max(newest, roster.revision);
  while ((wants_answer && !answer) || newest < revision) {
    Received got = who->recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    if (msg != nullptr) {
      if (auto* roster = std::get_if<ServerMsg::Roster>(&msg->kind); roster && !roster->request) {
        newest = std::max(newest, roster->revision);
        rosters.push_back(*roster);
        continue;
      }
      if (wants_answer && !answer) {
        if (std::holds_alternative<ServerMsg::DeviceAdminOk>(msg->kind)) {
          answer = AdminAnswer{true, ""};
          continue;
        }
        if (auto* err = std::get_if<ServerMsg::Err>(&msg->kind)) {
          answer = AdminAnswer{false, err->code};
          continue;
        }
      }
    }
    ADD_FAILURE() << who.device.device << " expected a roster or its answer, got " << describe(got);
    return std::nullopt;
  }
  // With no answer wanted, an empty AdminAnswer is returned, so that nullopt means failure and
  // nothing else.
  return answer ? answer : AdminAnswer{};
}

bool lists(const ServerMsg::Roster& roster, const std::string& device) {
  for (const RosterEntry& entry : roster.devices)
    if (entry.device == device) return true;
  return false;
}

// Also false for a device that is not listed; the race can use it for b because b is never
// removed.
bool lists_admin(const ServerMsg::Roster& roster, const std::string& device) {
  for (const RosterEntry& entry : roster.devices)
    if (entry.device == device) return entry.admin;
  return false;
}

// b is made an admin again by a; both read the change's roster.
void grant_b(Online& a, Online& b, uint64_t revision) {
  std::vector<ServerMsg::Roster> seen_by_a, seen_by_b;
  a->send(device_admin(a.device, a->nonce(), b.device.device, DeviceAction::GrantAdmin));
  auto answer = read_answer(a, true, revision, seen_by_a);
  ASSERT_TRUE(answer && answer->ok) << "granting b: " << (answer ? answer->code : "no answer");
  ASSERT_TRUE(read_answer(b, false, revision, seen_by_b));
}

enum class Turn { AFirst, BFirst, BAfterAnswer };

}  // namespace

AdminRaceTally race_demotion_against_removal(const std::string& url_a, const std::string& url_b,
                                             int rounds) {
  AdminRaceTally tally;
  Online a = sign_in(url_a, create_account(url_a).device);
  const TestDevice b_device = add_device(url_a, a);
  Online b = sign_in(url_b, b_device);
  // Takes b's arrival off a's connection: read_answer accepts only pushed rosters and the wanted
  // answer, and would fail on it.
  expect_peer(*a, b_device.device, true);
  if (::testing::Test::HasFailure()) return tally;
  const std::string& b_id = b_device.device;

  // Creating the account made revision 1 and adding b made 2.
  uint64_t revision = 2;
  std::optional<TestDevice> c;
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    const Turn turn = static_cast<Turn>(round % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    grant_b(a, b, ++revision);
    if (!c) {
      c = add_device(url_a, a);
      std::vector<ServerMsg::Roster> pushed;
      read_answer(b, false, ++revision, pushed);
    }
    if (::testing::Test::HasFailure()) return tally;
    const std::string c_id = c->device;

    std::vector<ServerMsg::Roster> seen_by_a, seen_by_b;
    // Both requests are built before either is sent, so that signing does not widen the gap
    // between the two sends.
    const ClientMsg demote = device_admin(a.device, a->nonce(), b_id, DeviceAction::RevokeAdmin);
    const ClientMsg remove = device_admin(b_device, b->nonce(), c_id, DeviceAction::Remove);
    std::optional<AdminAnswer> by_a, by_b;
    switch (turn) {
      case Turn::AFirst:
        a->send(demote);
        b->send(remove);
        break;
      case Turn::BFirst:
        b->send(remove);
        a->send(demote);
        break;
      case Turn::BAfterAnswer:
        a->send(demote);
        by_a = read_answer(a, true, 0, seen_by_a);
        if (!by_a) return tally;
        b->send(remove);
        break;
    }
    // Read with revision 0, because the last revision to wait for depends on this answer.
    by_b = read_answer(b, true, 0, seen_by_b);
    if (!by_b) return tally;
    // From revision 4, a removal that went through leads to 6, as the demotion adds its own
    // roster; a refused one leads to 5.
    const uint64_t final_revision = revision + (by_b->ok ? 2 : 1);
    if (!by_a) {
      by_a = read_answer(a, true, final_revision, seen_by_a);
    } else if (!read_answer(a, false, final_revision, seen_by_a)) {
      return tally;
    }
    if (!by_a || !read_answer(b, false, final_revision, seen_by_b)) return tally;
    EXPECT_TRUE(by_a->ok) << "the demotion of one of two admins: " << by_a->code;

    // If the removal goes first, c is gone from the rosters before b loses its right, so none
    // matches. If the demotion goes first, its roster still lists c beside a b without the right.
    bool demoted_before_removal = false;
    for (const auto* seen : {&seen_by_a, &seen_by_b}) {
      for (const ServerMsg::Roster& roster : *seen)
        demoted_before_removal |= !lists_admin(roster, b_id) && lists(roster, c_id);
    }
    if (by_b->ok) {
      EXPECT_FALSE(demoted_before_removal)
          << "b's removal of c was carried out after b's admin right was taken";
      EXPECT_NE(turn, Turn::BAfterAnswer) << "b's removal, sent after the demotion's answer, went through";
      ++tally.removed_first;
      c.reset();
    } else {
      EXPECT_EQ(by_b->code, "not_admin");
      EXPECT_TRUE(demoted_before_removal) << "the refusal came before any demotion";
      ++tally.refused;
    }
    revision = final_revision;
  }
  return tally;
}

}  // namespace quorvel::relay::testing
