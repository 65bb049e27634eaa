// Two sync engines converging through the test harness's sealing router:
// device A made 10,000 ops of its own through the notebook's operations
// (2,000 captured ideas, each edited four times); a fresh device B comes
// online, its Hello starts A's reconcile plan, and A's frames (sealed,
// opened, vetted, buffered and applied by B's engine) bring B every op.
// Beside it the same ops handed to replay::apply_remote_op on a fresh space
// one by one in order: the work the engines, the serving and the sealing
// add to. Both report ops/s over wall time; the goal is the harness run
// within 3x of the direct calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_space.h"
#include "edited_ideas.h"
#include "logged_ops.h"
#include "replay/apply.h"
#include "replay/remote_op.h"
#include "support/engine_harness.h"
#include "sync/engine/engine.h"

namespace {

using namespace quorvel;
using bench_support::must;
namespace engine = sync::engine;

constexpr int64_t kSyncOps = 10'000;
constexpr int kEditsPerIdea = 4;

// Device A with its ops, made once for every run.
bench_support::BenchSpace& source() {
  static bench_support::BenchSpace space("engine-sync-source");
  static const bool made = [] {
    bench_support::capture_edited_ideas(space, kSyncOps, kEditsPerIdea);
    return true;
  }();
  (void)made;
  return space;
}

int64_t source_ops() {
  static const int64_t count =
      must(source().conn.query_int("SELECT COUNT(*) FROM oplog")).value_or(0);
  return count;
}

// A's log as a peer receives it, in origin_seq order.
const std::vector<replay::RemoteOp>& source_remote_ops() {
  static const std::vector<replay::RemoteOp> ops = bench_support::logged_ops(source().conn);
  return ops;
}

void BM_EngineSyncNewDeviceCatchesUp(benchmark::State& state) {
  bench_support::BenchSpace& a_space = source();
  const int64_t total = source_ops();
  for (auto _ : state) {
    state.PauseTiming();
    auto b_space = std::make_unique<bench_support::BenchSpace>("engine-sync-b");
    testing::HarnessOptions options;
    options.hello_every = 0;
    options.trace = false;
    auto h = std::make_unique<testing::EngineHarness>(options);
    const size_t a = h->add("A", a_space.conn, a_space.clock);
    const size_t b = h->add("B", b_space->conn, b_space->clock);
    // The relay already holds A's ops: A's session brings no broadcast.
    h->node(a).relay_acked_seq = must(engine::watermark(a_space.conn, h->node(a).id));
    h->relay_up(a);
    state.ResumeTiming();
    h->relay_up(b);
    for (int ticks = 0; h->ok() && h->op_count(b) < total && ticks < 100; ++ticks) h->tick();
    state.PauseTiming();
    if (!h->ok() || h->op_count(b) != total) {
      state.SkipWithError(h->ok() ? "B did not get every op" : h->failure_text().c_str());
      return;
    }
    h.reset();
    b_space.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_EngineSyncNewDeviceCatchesUp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineSyncDirectReplayOfTheSameOps(benchmark::State& state) {
  const auto& ops = source_remote_ops();
  for (auto _ : state) {
    state.PauseTiming();
    auto space = std::make_unique<bench_support::BenchSpace>("engine-sync-direct");
    state.ResumeTiming();
    for (const auto& op : ops) {
      auto applied = replay::apply_remote_op(space->conn, space->clock, op);
      if (!applied || applied->kind != replay::OutcomeKind::Applied) {
        state.SkipWithError(applied ? "a benchmark op was not applied"
                                    : applied.error().message.c_str());
        return;
      }
    }
    state.PauseTiming();
    space.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ops.size()));
}
BENCHMARK(BM_EngineSyncDirectReplayOfTheSameOps)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
