// Two and three devices edit at random through the notebook's operations
// while the test relay between their routers duplicates, reorders and
// loses deliveries and answers busy; after quiet ticks every device holds
// the same ops and rows, passes the strict battery and keeps nothing in
// quarantine.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/item_operability.h"
#include "support/three_devices.h"
#include "sync/transport/deck_fixture.h"

namespace quorvel::testing {
namespace {

struct PropertyCase {
  const char* what;
  size_t devices;
  bool images;
  std::vector<uint64_t> seeds;
};

void run_property(const PropertyCase& c, uint64_t seed) {
  std::printf("deck property: %s, seed %llu\n", c.what, static_cast<unsigned long long>(seed));
  Devices devices(c.devices);
  Rng rng(seed);
  {
    std::vector<std::unique_ptr<SharedSpace>> shared;
    for (auto& device : devices.all) shared.push_back(std::make_unique<SharedSpace>(device->space));
    DeckCarrier carrier(seed);
    for (size_t d = 0; d < c.devices; ++d) carrier.add(std::string(1, devices.all[d]->name), shared[d]->db, shared[d]->clock);
    for (size_t d = 0; d < c.devices; ++d) carrier.relay_up(d);
    carrier.faults = CarrierFaults{0.1, 0.3, 0.03, 0.1};
    const ChangeMix mix{c.images};
    for (int round = 0; round < 30 && carrier.ok(); ++round) {
      const size_t d = uniform(rng, c.devices);
      const size_t changes = 1 + uniform(rng, 3);
      shared[d]->lend([&](db::Connection&, clock::Clock&) {
        for (size_t i = 0; i < changes; ++i) random_local_change(devices, d, rng, mix);
        return 0;
      });
      carrier.local_ops_committed(d);
      // Some changes meet the relay at once, some after others were made.
      if (chance(rng, 0.5)) carrier.run();
      if (chance(rng, 0.2)) carrier.tick();
      if (chance(rng, 0.1)) {
        const size_t off = uniform(rng, c.devices);
        carrier.relay_down(off);
        carrier.run();
        carrier.relay_up(off);
      }
    }
    carrier.run();
    ASSERT_TRUE(carrier.ok()) << carrier.failure_text();
    ASSERT_TRUE(carrier.settle()) << carrier.failure_text();
    EXPECT_GT(carrier.stats.busy + carrier.stats.duplicates + carrier.stats.lost, 0);
    for (size_t d = 0; d < c.devices; ++d) {
      auto& status = *carrier.node(d).status;
      std::lock_guard lock(status.mutex);
      EXPECT_TRUE(status.value.quarantined.empty()) << devices.all[d]->name;
      EXPECT_TRUE(status.value.frozen.empty()) << devices.all[d]->name;
    }
  }
  for (auto& device : devices.all) {
    db::Connection& conn = device->space.conn;
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM sync_quarantine"), 0) << device->name;
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM oplog"), *conn.query_int("SELECT COUNT(DISTINCT op_id) FROM oplog"));
  }
  expect_converged(devices);
  // Whatever mix of fields they agreed on, the user can still act on it.
  if (!::testing::Test::HasFailure()) {
    for (auto& d : devices.all) {
      expect_items_operable(d->space.conn, d->space.clock, std::string(1, d->name));
    }
  }
}

TEST(DeckPropertyTest, DevicesConvergeThroughALossyBusyRelay) {
  const PropertyCase cases[] = {
      {"two devices", 2, false, {1, 2, 3}},
      {"two devices with images", 2, true, {4, 5}},
      {"three devices with images", 3, true, {6, 7}},
  };
  for (const PropertyCase& c : cases) {
    for (uint64_t seed : converge_seeds(c.seeds)) {
      SCOPED_TRACE(::testing::Message() << c.what << ", seed " << seed);
      run_property(c, seed);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
