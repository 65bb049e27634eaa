// The fixture of the scenario tests of several relay processes ("nodes")
// on one PostgreSQL database: each test gets a new database in the
// binary's own cluster and starts two nodes on it (three where a test
// asks), all with the same settings. Nodes are numbered from 1, as the
// tests speak of them.
//
// A device must not be able to tell on which node its peers are, so the
// tests check what one node would send; only where the messages come from
// two nodes at once is their order left open (collect() and shown()).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nodes_steps.h"
#include "scenario_steps.h"
#include "support/pg_cluster.h"
#include "support/relay_process.h"

namespace quorvel::relay::testing {

// Times far below a deployment's, so that a dead node is noticed within
// seven seconds and a Direct message that nobody takes is answered within
// two, while a node slowed down by a loaded machine still beats well within
// the dead limit: a sanitized node on a machine loaded six times over
// missed 2.5 s, was taken for dead and closed its sessions.
inline constexpr int kBeatMs = 200;
inline constexpr int kDeadMs = 6'000;
inline constexpr int kTakeMs = 1'500;

// The waits: a few seconds more than the settings need.
// A killed node's devices are reported offline once its beats have stopped
// for kDeadMs and a survivor has looked.
inline constexpr Millis kDeathNoticed{kDeadMs + kBeatMs + 6'000};
// Long enough for a message that another node should not send to have
// arrived, had it been sent.
inline constexpr Millis kQuietAcrossNodes{1'000};

class TwoNodes : public ::testing::Test {
 protected:
  // A new database and `count` nodes on it, with the short times above and
  // the session rate raised (tests reconnect devices far more often than a
  // device would); `overrides` replace any of them. Call it through
  // ASSERT_NO_FATAL_FAILURE: a node that does not start ends the test.
  void start(const nlohmann::json& overrides = nlohmann::json::object(), int count = 2) {
    nlohmann::json settings = {{"node_beat_ms", kBeatMs},
                               {"node_dead_ms", kDeadMs},
                               {"direct_take_ms", kTakeMs},
                               {"sessions_per_window", 1000}};
    settings.update(overrides);
    options_.settings = settings;
    options_.database_args = {"--pg", pg_cluster().create_database()};
    for (int number = 1; number <= count; ++number) {
      nodes_.push_back(RelayProcess::start(options_));
      ASSERT_TRUE(nodes_.back()) << "node " << number << " did not start";
    }
  }

  RelayProcess& node(int number) { return *nodes_.at(static_cast<size_t>(number - 1)); }
  const std::string& url(int number) const {
    return nodes_.at(static_cast<size_t>(number - 1))->url();
  }

  // An account of two devices on two nodes: a, its admin, on node 1, and b
  // (registered through a pairing on node 1) on node 2; each has heard of
  // the other.
  void across_two_nodes() {
    a = sign_in(url(1), create_account(url(1)).device);
    b_device = add_device(url(1), a);
    b = come_online(url(2), b_device, {&a});
  }

  RelayOptions options_;
  std::vector<std::unique_ptr<RelayProcess>> nodes_;
  // Declared after the nodes so that the connections end before them.
  Online a, b;
  TestDevice b_device;
};

}  // namespace quorvel::relay::testing
