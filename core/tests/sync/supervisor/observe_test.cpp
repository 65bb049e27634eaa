/*
 * Follows what RuntimeFacts::observe reports as one supervisor changes state. An unknown space and
 * a freshly activated one whose gate flag is unset both give the defaults, while a reserved one
 * already counts as live. Setting the flag makes the activated space live, and a config transition
 * shows up beside the other facts.
 */
#include "board/gate/runtime_facts.h"

#include <gtest/gtest.h>

#include "sync/supervisor/supervisor_fixture.h"

namespace quorvel::board::gate {
namespace {

using sync::supervisor::testing::must;
using sync::supervisor::testing::SupervisorFixture;

TEST(ObserveSupervisorTest, AsksTheSupervisorForTheSpace) {
  SupervisorFixture f;
  EXPECT_EQ(RuntimeFacts::observe(f.supervisor, "main"), RuntimeFacts{});

  auto reservation = must(f.supervisor.reserve("starting"));
  EXPECT_EQ(RuntimeFacts::observe(f.supervisor, "starting"), RuntimeFacts{.engine_live = true});

  auto runtime = f.activate_ok("main");
  EXPECT_EQ(RuntimeFacts::observe(f.supervisor, "main"), RuntimeFacts{});
  runtime->gate_flag->set(true);
  {
    std::lock_guard lock(runtime->status->mutex);
    runtime->status->value.device_id = "ME";
    runtime->status->value.roster = std::vector<sync_proto::RosterEntry>{{"ME", true}, {"P1", false}};
  }
  // P1 is in the roster but has no recorded hello yet, so the peers become ready only after the
  // record_hello below.
  EXPECT_EQ(RuntimeFacts::observe(f.supervisor, "main"), (RuntimeFacts{.engine_live = true, .peers_ready = false}));
  runtime->caps->record_hello("P1", {"board_columns_v1"});
  auto transition = f.supervisor.begin_config_transition();
  EXPECT_EQ(RuntimeFacts::observe(f.supervisor, "main"),
            (RuntimeFacts{.config_transition = true, .engine_live = true, .peers_ready = true}));
}

}  // namespace
}  // namespace quorvel::board::gate
