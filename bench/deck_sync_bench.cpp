// The router's cost, each beside the direct application of the same ops:
// - 10,000 ops made on device A (2,000 captured ideas, each edited four
//   times) reaching a fresh device B through A's Deck, the test relay and
//   B's Deck: Hellos, A's catch-up served a batch at a time through the
//   relay data window, each batch sealed, answered, opened and fed; against
//   replay::apply_remote_op of the same ops on a fresh space (goal: within
//   2x);
// - one 500-op frame opened and fed by B's Deck (in five chunks of 100)
//   against applying its 500 ops directly (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_space.h"
#include "edited_ideas.h"
#include "logged_ops.h"
#include "replay/apply.h"
#include "support/deck_carrier.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/engine/engine.h"
#include "sync/transport/common/config.h"
#include "sync/transport/slot/relay_data.h"

namespace deck_sync_bench {

using namespace quorvel;
using bench_support::must;
namespace engine = sync::engine;

constexpr int64_t kSyncOps = 10'000;
constexpr int kEditsPerIdea = 4;
constexpr size_t kFrameOps = 500;

bench_support::BenchSpace& source() {
  static bench_support::BenchSpace space("deck-sync-source");
  static const bool made = [] {
    bench_support::capture_edited_ideas(space, kSyncOps, kEditsPerIdea);
    return true;
  }();
  (void)made;
  return space;
}

const std::vector<replay::RemoteOp>& source_remote_ops() {
  static const std::vector<replay::RemoteOp> ops = bench_support::logged_ops(source().conn);
  return ops;
}

// A bench space's connection and clock shared as the runtime shares them,
// handed back when it goes.
struct Shared {
  explicit Shared(bench_support::BenchSpace& s)
      : space(s),
        db(std::make_shared<spaces::Locked<db::Connection>>(std::move(s.conn))),
        clock(std::make_shared<spaces::Locked<clock::Clock>>(std::move(s.clock))) {}
  ~Shared() {
    space.conn = std::move(db->value);
    space.clock = std::move(clock->value);
  }
  bench_support::BenchSpace& space;
  spaces::SharedConnection db;
  spaces::SharedClock clock;
};

void BM_DeckSyncNewDeviceCatchesUp(benchmark::State& state) {
  const int64_t total = static_cast<int64_t>(source_remote_ops().size());
  for (auto _ : state) {
    state.PauseTiming();
    auto b_space = std::make_unique<bench_support::BenchSpace>("deck-sync-b");
    {
      Shared a(source());
      Shared b(*b_space);
      auto carrier = std::make_unique<testing::DeckCarrier>(1);
      const size_t ai = carrier->add("A", a.db, a.clock);
      const size_t bi = carrier->add("B", b.db, b.clock);
      // The relay already holds A's ops: A's session brings no broadcast.
      {
        std::lock_guard lock(a.db->mutex);
        must(sync::transport::bump_last_pushed(a.db->value, kSyncOps * 2));
      }
      carrier->relay_up(ai);
      carrier->run();
      state.ResumeTiming();
      carrier->relay_up(bi);
      carrier->run();
      for (int ticks = 0; carrier->ok() && carrier->op_count(bi) < total && ticks < 100; ++ticks) carrier->tick();
      state.PauseTiming();
      if (!carrier->ok() || carrier->op_count(bi) != total) {
        state.SkipWithError(carrier->ok() ? "B did not get every op" : carrier->failure_text().c_str());
        return;
      }
    }
    b_space.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_DeckSyncNewDeviceCatchesUp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void apply_directly(benchmark::State& state, size_t count) {
  const auto& ops = source_remote_ops();
  for (auto _ : state) {
    state.PauseTiming();
    auto space = std::make_unique<bench_support::BenchSpace>("deck-sync-direct");
    state.ResumeTiming();
    for (size_t i = 0; i < count; ++i) {
      auto applied = replay::apply_remote_op(space->conn, space->clock, ops[i]);
      if (!applied || applied->kind != replay::OutcomeKind::Applied) {
        state.SkipWithError(applied ? "a benchmark op was not applied" : applied.error().message.c_str());
        return;
      }
    }
    state.PauseTiming();
    space.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

void BM_DeckSyncDirectReplayOfTheSameOps(benchmark::State& state) {
  apply_directly(state, source_remote_ops().size());
}
BENCHMARK(BM_DeckSyncDirectReplayOfTheSameOps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DeckOpensAndFeedsOneFrameOf500Ops(benchmark::State& state) {
  const auto& ops = source_remote_ops();
  const std::string origin = source().clock.device_id;
  for (auto _ : state) {
    state.PauseTiming();
    bench_support::BenchSpace a_space("deck-frame-a");
    bench_support::BenchSpace b_space("deck-frame-b");
    std::vector<uint8_t> blob;
    {
      Shared a(a_space);
      Shared b(b_space);
      testing::DeckCarrier carrier(2);
      carrier.add("A", a.db, a.clock);
      const size_t bi = carrier.add("B", b.db, b.clock);
      const auto& cfg = carrier.node(0).cfg;
      engine::Msg frame{engine::Msg::Ops{origin, {ops.begin(), ops.begin() + kFrameOps}}};
      // Sent by the ops' origin itself, as the first frame of its catch-up.
      blob = sync::crypto::seal_msg(
          cfg.k_acc.view(),
          sync::crypto::FrameCtx{cfg.account_id, origin, carrier.node(bi).cfg.device_id, sync::crypto::Domain::Ops},
          frame);
      carrier.relay_up(bi);
      carrier.run();
      state.ResumeTiming();
      auto fed = carrier.deck(bi).on_wire(origin, carrier.node(bi).cfg.device_id, blob, engine::Route::Relay);
      state.PauseTiming();
      if (!fed || carrier.op_count(bi) != static_cast<int64_t>(kFrameOps)) {
        state.SkipWithError(fed ? "B did not apply the frame" : fed.error().message.c_str());
        return;
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFrameOps));
}
BENCHMARK(BM_DeckOpensAndFeedsOneFrameOf500Ops)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DeckFrameDirectApplyOfItsOps(benchmark::State& state) { apply_directly(state, kFrameOps); }
BENCHMARK(BM_DeckFrameDirectApplyOfItsOps)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace deck_sync_bench
