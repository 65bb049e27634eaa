// Convergence of replay: devices that change one space apart, through the
// notebook's real operations, and then receive each other's ops in any
// interleaving of origins end with the same op log and the same rows.
// A failing seed is printed; QUORVEL_CONVERGE_SEED=<seed> reruns it alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "base/sha256.h"
#include "clock/clock.h"
#include "notes/ideas.h"
#include "replay/apply.h"
#include "replay/image_bytes.h"
#include "support/item_operability.h"
#include "support/remote_ops.h"
#include "support/three_devices.h"

namespace quorvel::testing {
namespace {

struct RunPlan {
  size_t rounds = 0;
  size_t changes_per_device = 0;  // per round
  ChangeMix mix;
  bool skewed = false;   // devices' wall clocks run apart, by up to minutes
  double restarts = 0;   // chance of each device restarting, twice a round
  double idle = 0;       // chance of a device making no change in a round
};

void print_trace_tail(const Devices& devices) {
  size_t from = devices.trace.size() > 60 ? devices.trace.size() - 60 : 0;
  std::string tail;
  for (size_t i = from; i < devices.trace.size(); ++i) tail += devices.trace[i] + "\n";
  ADD_FAILURE() << "last steps of the run:\n" << tail;
}

// Rounds of (local changes on every device, then a full or a partial
// exchange), then exchanges until nothing moves.
ConvergeStats run_seed(uint64_t seed, const RunPlan& run) {
  Devices devices(3);
  Rng rng(seed);
  if (run.skewed) draw_skews(devices, rng);
  for (size_t round = 0; round < run.rounds && !::testing::Test::HasFailure(); ++round) {
    // A restart after ops were received, and one after local changes some
    // of which were refused.
    restart_some(devices, rng, run.restarts);
    if (run.skewed) advance_skewed_time(devices, rng);
    for (size_t d = 0; d < devices.all.size(); ++d) {
      // While the device furthest ahead sits a round out, the others count
      // on within its millisecond.
      if (run.idle > 0 && chance(rng, run.idle)) continue;
      for (size_t i = 0; i < run.changes_per_device; ++i) {
        random_local_change(devices, d, rng, run.mix);
      }
    }
    restart_some(devices, rng, run.restarts);
    Reach reach = std::bernoulli_distribution(0.6)(rng) ? Reach::Partial : Reach::Full;
    if (!exchange(devices, rng, reach)) break;
  }
  if (!::testing::Test::HasFailure() && settle(devices, rng)) {
    expect_converged(devices);
    if (run.mix.images) expect_images_at_effective_numbers(devices);
    // Whatever mix of fields they agreed on, the user can still act on it.
    if (!::testing::Test::HasFailure()) {
      for (auto& d : devices.all) {
        expect_items_operable(d->space.conn, d->space.clock, std::string(1, d->name));
      }
    }
  }
  if (::testing::Test::HasFailure()) print_trace_tail(devices);
  return devices.stats;
}

ConvergeStats run_seeds(const std::vector<uint64_t>& fixed, const RunPlan& run) {
  ConvergeStats total;
  for (uint64_t seed : converge_seeds(fixed)) {
    SCOPED_TRACE(fmt::format("seed {} (rerun alone with QUORVEL_CONVERGE_SEED={})", seed, seed));
    ConvergeStats s = run_seed(seed, run);
    total.local_done += s.local_done;
    total.ops_applied += s.ops_applied;
    total.holds += s.holds;
    total.renumbered += s.renumbered;
    total.corrected += s.corrected;
    total.bytes_stored += s.bytes_stored;
    total.bytes_at_new_number += s.bytes_at_new_number;
    total.local_refused += s.local_refused;
    total.restarts += s.restarts;
    if (::testing::Test::HasFailure()) break;
  }
  return total;
}

// One seed alone need not meet every case the fixed list meets.
bool rerunning_one_seed() { return !converge_seeds({}).empty(); }

TEST(ConvergeTest, DevicesApartConvergeOnOpsAndRows) {
  RunPlan run{6, 10, ChangeMix{false}};
  ConvergeStats total = run_seeds({1, 2, 3, 4, 5, 6, 7, 8}, run);
  if (rerunning_one_seed()) return;
  // A run in which nothing travelled or nothing waited proves little.
  EXPECT_GT(total.local_done, 100);
  EXPECT_GT(total.ops_applied, total.local_done);
  EXPECT_GT(total.holds, 0);
}

TEST(ConvergeTest, DevicesApartConvergeOnImageNumbersAndCorrectedContent) {
  RunPlan run{10, 12, ChangeMix{true}};
  ConvergeStats total = run_seeds({11, 12, 13, 14, 15, 16, 17, 18}, run);
  if (rerunning_one_seed()) return;
  // The run must have met what it is about: numbers given twice while
  // apart, rows renumbered after their bytes came, content corrected for
  // them, and bytes that came after the renumbering stored at the new number.
  EXPECT_GT(total.renumbered, 0);
  EXPECT_GT(total.corrected, 0);
  EXPECT_GT(total.bytes_at_new_number, 0);
}

TEST(ConvergeTest, DevicesWithSkewedClocksThatRestartBetweenDeliveriesConverge) {
  RunPlan run{6, 10, ChangeMix{false}, true, 0.15, 0.3};
  ConvergeStats total = run_seeds({21, 22, 23, 24, 25, 26}, run);
  if (rerunning_one_seed()) return;
  EXPECT_GT(total.restarts, 10);
  EXPECT_GT(total.local_refused, 10);
  EXPECT_GT(total.holds, 0);
}

// The image runs with skewed clocks and restarts: the automatic correction of
// "图N" references meets edits of devices whose clocks run apart.
TEST(ConvergeTest, DevicesWithSkewedClocksThatRestartConvergeOnImageNumbersAndContent) {
  RunPlan run{8, 12, ChangeMix{true}, true, 0.15, 0.3};
  ConvergeStats total = run_seeds({41, 42, 43, 44, 45, 46}, run);
  if (rerunning_one_seed()) return;
  EXPECT_GT(total.restarts, 10);
  EXPECT_GT(total.renumbered, 0);
  EXPECT_GT(total.corrected, 0);
}

// Images a, b, c given number 1 and d number 2 while apart number 1, 2, 3,
// 4 in HLC order. An add n with number 3 and an HLC before all of them,
// arriving last, makes them n=3, a=1, b=4, c=5 and d=2: d moves down into
// the number b leaves while b moves up into d's. A device that gets n first
// never moves a row; the one that gets it last must end the same.
TEST(ConvergeTest, LateImageAddThatMovesOneRowDownAndAnotherUpConverges) {
  TestSpace early, late;  // early gets n first, late gets it last
  std::string item = must(notes::capture(early.conn, early.clock, "正文"));
  for (const auto& op : logged_remote_ops(early.conn)) {
    auto applied = replay::apply_remote_op(late.conn, late.clock, op);
    ASSERT_TRUE(applied.ok()) << applied.error().message;
  }
  uint64_t base = must(clock::wall_now_ms()) + 1000;
  struct Add {
    const char* image;
    char device;
    int64_t seq;
    uint64_t at;  // ms after base
  };
  const Add n{"01NNNNNNNNNNNNNNNNNNNNNNNN", 'N', 3, 0};
  const Add others[] = {{"01AAAAAAAAAAAAAAAAAAAAAAAA", 'A', 1, 10},
                        {"01BBBBBBBBBBBBBBBBBBBBBBBB", 'B', 1, 20},
                        {"01CCCCCCCCCCCCCCCCCCCCCCCC", 'C', 1, 30},
                        {"01DDDDDDDDDDDDDDDDDDDDDDDD", 'D', 2, 40}};
  auto bytes_of = [](const Add& add) {
    return std::vector<unsigned char>(8, static_cast<unsigned char>(add.device));
  };
  auto deliver = [&](TestSpace& space, const Add& add) {
    std::vector<unsigned char> bytes = bytes_of(add);
    nlohmann::json payload = {{"item_id", item},
                              {"seq", add.seq},
                              {"mime", "image/png"},
                              {"bytes", bytes.size()},
                              {"sha256", sha256_hex(bytes)}};
    auto op = remote_op("image", add.image, "image_add", payload,
                        hlc_text(base + add.at, 0, device_id(add.device)), 1);
    auto applied = replay::apply_remote_op(space.conn, space.clock, op);
    ASSERT_TRUE(applied.ok()) << "image " << add.image << ": " << applied.error().message;
    auto stored = replay::apply_image_bytes(space.conn, add.image,
                                            std::span<const uint8_t>(bytes.data(), bytes.size()));
    ASSERT_TRUE(stored.ok()) << stored.error().message;
  };
  deliver(early, n);
  for (const Add& add : others) deliver(early, add);
  for (const Add& add : others) deliver(late, add);
  deliver(late, n);

  const std::vector<std::string> numbering = {
      "01AAAAAAAAAAAAAAAAAAAAAAAA 1", "01BBBBBBBBBBBBBBBBBBBBBBBB 4",
      "01CCCCCCCCCCCCCCCCCCCCCCCC 5", "01DDDDDDDDDDDDDDDDDDDDDDDD 2",
      "01NNNNNNNNNNNNNNNNNNNNNNNN 3"};
  for (TestSpace* space : {&early, &late}) {
    std::vector<std::string> rows;
    auto stmt = must(space->conn.prepare("SELECT id, seq FROM item_image ORDER BY id"));
    while (must(stmt.step())) rows.push_back(stmt.column_text(0) + " " + stmt.column_text(1));
    EXPECT_EQ(rows, numbering) << (space == &early ? "early" : "late");
  }
}

}  // namespace
}  // namespace quorvel::testing
