// Pairing slots shared by nodes: one claim per live number, one join per
// slot and never by its opener, expiry by the server's clock, and the
// per-device session rate counted over every node.
#include <gmock/gmock.h>

#include <atomic>

#include "pg_nodes_fixture.h"

namespace quorvel::relay::nodes_test {
namespace {

using nodes::SlotSide;
using store::pg::int8;
using store::pg::text;
using ::testing::Optional;

// One hour, far longer than a test runs, so a slot claimed with this life ends here only through
// drop_slot() or expire().
constexpr Millis kLong{3'600'000};

// Both nodes are started by the base fixture, so whatever one sees of the other's slots must have
// come through the database they share.
class PgTwoNodes : public PgNodesTest {
 protected:
  void SetUp() override {
    PgNodesTest::SetUp();
    n1 = start_node();
    n2 = start_node();
  }
  // Ends the slot's life now, as the passing of its time would.
  void expire(uint64_t slot) {
    // Backdates the row by the server's own clock rather than the test's, since that is the clock
    // the slots live by. The number goes through int64_t because the SQL integer is signed.
    sql("UPDATE relay_slots SET expires_at = clock_timestamp() - interval '1 second' "
        "WHERE number = $1",
        {int8(static_cast<int64_t>(slot))});
  }

  TestNode n1, n2;
};

TEST_F(PgTwoNodes, ASlotIsClaimedOnceAndJoinedOnceByAnotherConnection) {
  // All 64 bits are set, so the number becomes -1 when cast to int64_t. Claim, join and drop must
  // all find the same row for it.
  constexpr uint64_t kSlot = 0xFFFF'FFFF'FFFF'FFFF;
  ASSERT_TRUE(must(claim(n1, kSlot, kHighConn, kLong)));
  EXPECT_FALSE(must(claim(n2, kSlot, 5, kLong))) << "the number is in use";
  EXPECT_FALSE(must(claim(n1, kSlot, kHighConn, kLong))) << "even by its opener";

  struct Join {
    const char* says;
    TestNode* node;
    uint64_t conn;
    uint64_t slot;
    bool joins;
  };
  // The order matters, as the rows act on one slot in turn. The opener is tried while the slot
  // still has room, so its refusal can only come from being the opener. The third row takes the
  // single join, and the last two fail because of it.
  const Join joins[] = {
      {"the opener itself", &n1, kHighConn, kSlot, false},
      {"a slot that was never opened", &n2, 5, 12345, false},
      {"another connection of the opener's node", &n1, 6, kSlot, true},
      {"a second joiner on another node", &n2, 5, kSlot, false},
      {"the same joiner again", &n1, 6, kSlot, false},
  };
  for (const Join& j : joins) {
    SCOPED_TRACE(j.says);
    auto opener = must(j.node->nodes.join_slot(j.slot, j.node->id, j.conn));
    if (j.joins) {
      // A successful join hands back the opener's side, not the joiner's own: conn 6 on n1 learns
      // of kHighConn.
      EXPECT_THAT(opener, Optional(SlotSide{n1.id, kHighConn}));
    } else {
      EXPECT_EQ(opener, std::nullopt);
    }
  }

  must(n2.nodes.drop_slot(kSlot));
  must(n2.nodes.drop_slot(kSlot));  // unknown by now: passed over
  // Both the drop and the new claim are made by n2 although n1 opened the slot, so neither is tied
  // to the opener's node.
  EXPECT_TRUE(must(claim(n2, kSlot, 5, kLong))) << "free again once dropped";
}

TEST_F(PgTwoNodes, AnExpiredSlotCannotBeJoinedAndItsNumberMayBeClaimedAgain) {
  ASSERT_TRUE(must(claim(n1, 7, 1, kLong)));
  // Slot 7 is joined before it expires and slot 8 is not, which gives an expired slot of either
  // kind.
  ASSERT_TRUE(must(n2.nodes.join_slot(7, n2.id, 2)).has_value());
  ASSERT_TRUE(must(claim(n1, 8, 1, kLong)));
  expire(7);
  expire(8);

  EXPECT_EQ(must(n2.nodes.join_slot(8, n2.id, 2)), std::nullopt) << "past its time";
  EXPECT_TRUE(must(claim(n2, 8, 3, kLong)));
  // A joined slot whose time ran out is free too, and its new opener's
  // slot has no joiner yet.
  EXPECT_TRUE(must(claim(n2, 7, 4, kLong)));
  // The answer names conn 4 on n2, so the second claim replaced the opener of the old row and
  // cleared its joiner, conn 2. Had the joiner stayed, this join would find the slot full.
  EXPECT_THAT(must(n1.nodes.join_slot(7, n1.id, 9)), Optional(SlotSide{n2.id, 4}));

  // A slot's life is counted from its claim by the server's clock.
  ASSERT_TRUE(must(claim(n1, 9, 1, Millis{0})));
  // With a life of zero the slot has run out by the time of the next call, with no need for
  // expire().
  EXPECT_EQ(must(n2.nodes.join_slot(9, n2.id, 2)), std::nullopt);
  EXPECT_TRUE(must(claim(n2, 9, 2, kLong)));
}

TEST_F(PgTwoNodes, TwoNodesClaimingOrJoiningOneSlotAtOnceGetOneWinner) {
  // Ten numbers are raced over, since a single pair of calls may run one after the other and show
  // nothing.
  for (uint64_t slot = 100; slot < 110; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    std::optional<Result<bool>> claim_1, claim_2;
    at_once([&] { claim_1 = claim(n1, slot, 1, kLong); },
            [&] { claim_2 = claim(n2, slot, 2, kLong); });
    ASSERT_TRUE(claim_1->ok() && claim_2->ok());
    // Unequal booleans mean exactly one true: two winners and two losers both fail here.
    EXPECT_NE(claim_1->value(), claim_2->value());

    std::optional<Result<std::optional<SlotSide>>> join_1, join_2;
    // The joiners' connections 10 and 20 differ from the openers' 1 and 2, so the loser is refused
    // for coming second and not for having opened the slot.
    at_once([&] { join_1 = n1.nodes.join_slot(slot, n1.id, 10); },
            [&] { join_2 = n2.nodes.join_slot(slot, n2.id, 20); });
    ASSERT_TRUE(join_1->ok() && join_2->ok());
    EXPECT_NE(join_1->value().has_value(), join_2->value().has_value());
  }
}

TEST_F(PgTwoNodes, ADevicesLiveSlotsAreCountedOnEveryNode) {
  using nodes::Claim;
  constexpr uint32_t kLimit = 3;
  // Keeps the three-way answer, which tells a number already taken from a device at its limit.
  auto claim_for = [&](TestNode& node, uint64_t slot, const std::string& device, Millis life = kLong) {
    return must(node.nodes.claim_slot(slot, node.id, 1, device, life, kLimit));
  };
  EXPECT_EQ(claim_for(n1, 1, "dev"), Claim::Claimed);
  EXPECT_EQ(claim_for(n2, 2, "dev"), Claim::Claimed);
  // The device has two of its three slots, so the number alone is the reason for the refusal. The
  // next claim still succeeds, which shows that the refused one was not counted.
  EXPECT_EQ(claim_for(n1, 2, "dev"), Claim::InUse);
  EXPECT_EQ(claim_for(n2, 3, "dev"), Claim::Claimed);
  EXPECT_EQ(claim_for(n1, 4, "dev"), Claim::DeviceFull) << "three live slots on two nodes";
  EXPECT_EQ(claim_for(n1, 4, "other"), Claim::Claimed) << "counted per device";

  // A dropped slot and an expired one no longer count.
  must(n2.nodes.drop_slot(2));
  // The device's live slots are now 1, 3 and 5. Expiring 1 makes room for 6, and with 3, 5 and 6
  // live the claim of 7 is refused.
  EXPECT_EQ(claim_for(n2, 5, "dev"), Claim::Claimed);
  expire(1);
  EXPECT_EQ(claim_for(n1, 6, "dev"), Claim::Claimed);
  EXPECT_EQ(claim_for(n1, 7, "dev"), Claim::DeviceFull);
  // Taking over the expired row makes it the new opener's.
  EXPECT_EQ(claim_for(n2, 1, "other"), Claim::Claimed);
  // Slots 3, 5 and 6 still fill the limit: slot 1 is live again, but it counts for "other".
  EXPECT_EQ(claim_for(n2, 8, "dev"), Claim::DeviceFull);
}

TEST_F(PgTwoNodes, ClaimsOfOneDeviceOnTwoNodesAtOnceKeepItsLimit) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string device = "dev-" + std::to_string(round);
    // Rounds lie ten apart, so round 3 uses 1030 and 1031. The two numbers of a round differ,
    // which leaves the device limit of 1 as the only ground for refusing either.
    const uint64_t first = 1000 + 10 * static_cast<uint64_t>(round);
    std::optional<Result<nodes::Claim>> claim_1, claim_2;
    at_once([&] { claim_1 = n1.nodes.claim_slot(first, n1.id, 1, device, kLong, 1); },
            [&] { claim_2 = n2.nodes.claim_slot(first + 1, n2.id, 2, device, kLong, 1); });
    ASSERT_TRUE(claim_1->ok() && claim_2->ok());
    EXPECT_NE(claim_1->value(), claim_2->value()) << "one is claimed, the other refused";
    // Counts the rows as well as the answers: the refused claim must not have left one behind.
    EXPECT_EQ(sql_int("SELECT count(*) FROM relay_slots WHERE opener_device = $1", {text(device)}), 1);
  }
}

// --- the session rate ---------------------------------------------------------------

TEST_F(PgTwoNodes, TheSessionLimitCountsEveryNodesSessionsWithinTheWindow) {
  const Millis window{3'600'000};
  std::vector<bool> admitted;
  for (int i = 0; i < 5; ++i) {
    // n1 takes attempts 0, 2 and 4, n2 takes 1 and 3. At attempt 4 n1 has admitted only two
    // itself, so its refusal depends on counting the one from n2.
    TestNode& node = i % 2 ? n2 : n1;
    admitted.push_back(must(node.nodes.admit_session("dev", window, 3)));
  }
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(must(n2.nodes.admit_session("other", window, 3))) << "counted per device";
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_session_starts WHERE device = $1", {text("dev")}),
            3)
      << "a refused session is not counted";

  // Two of the three fall out of the window: two more are admitted, and
  // the old rows are gone.
  sql("UPDATE relay_session_starts SET at = at - interval '2 hours' WHERE ctid IN "
      "(SELECT ctid FROM relay_session_starts WHERE device = $1 LIMIT 2)",
      {text("dev")});
  EXPECT_TRUE(must(n1.nodes.admit_session("dev", window, 3)));
  EXPECT_TRUE(must(n2.nodes.admit_session("dev", window, 3)));
  EXPECT_FALSE(must(n1.nodes.admit_session("dev", window, 3)));
  // Three rows, not five: admitting also removed the two that had left the window.
  EXPECT_EQ(sql_int("SELECT count(*) FROM relay_session_starts WHERE device = $1", {text("dev")}),
            3);
}

TEST_F(PgTwoNodes, TwoNodesAdmittingOneDeviceAtOnceStopExactlyAtTheLimit) {
  constexpr uint32_t kLimit = 5;
  // Either node alone makes twice as many attempts as the limit allows, so both are still asking
  // when the last place goes.
  constexpr int kAttemptsEach = 10;
  for (int round = 0; round < 4; ++round) {
    const std::string device = "dev" + std::to_string(round);
    SCOPED_TRACE(device);
    std::atomic<int> admitted{0}, failed{0};
    auto attempts = [&](TestNode& node) {
      for (int i = 0; i < kAttemptsEach; ++i) {
        auto admit = node.nodes.admit_session(device, Millis{3'600'000}, kLimit);
        // Errors are counted apart from refusals, because a failed call would otherwise pass for a
        // session correctly turned away.
        if (!admit.ok()) {
          ++failed;
        } else if (admit.value()) {
          ++admitted;
        }
      }
    };
    at_once([&] { attempts(n1); }, [&] { attempts(n2); });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(admitted.load(), static_cast<int>(kLimit));
  }
}

}  // namespace
}  // namespace quorvel::relay::nodes_test
