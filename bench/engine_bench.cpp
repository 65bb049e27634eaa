// The sync engine taking in 10,000 ops of one origin (2,000 item creates,
// each followed by four set_fields of its item) as 20 Ops frames of 500,
// into a fresh space each run: frames in origin order, frames in reverse
// order (19 frames wait in the origin's buffer until the first arrives),
// and beside them the same ops handed to replay::apply_remote_op one by
// one in order, which is the work the engine adds its checks and buffering
// to. All report ops/s over wall time; the goal is reversed delivery within
// 1.5x of the direct calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_space.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "replay/apply.h"
#include "replay/remote_op.h"
#include "sync/engine/engine.h"

namespace {

using namespace quorvel;
using bench_support::must;
namespace engine = sync::engine;

constexpr size_t kOps = 10'000;
constexpr size_t kFrameOps = engine::kMaxFrameOps;
constexpr size_t kEditsPerItem = 4;
constexpr const char* kOrigin = "01HZZZZZZZZZZZZZZZZZZZZZZE";

// The origin's ops in origin_seq order, 1 ms apart, ending a minute before
// now so that no clock-skew check fires.
const std::vector<replay::RemoteOp>& origin_ops() {
  static const std::vector<replay::RemoteOp> ops = [] {
    std::vector<replay::RemoteOp> out;
    out.reserve(kOps);
    uint64_t wall = must(clock::wall_now_ms()) - 60'000 - kOps;
    std::string item;
    for (size_t i = 0; i < kOps; ++i) {
      const int64_t seq = static_cast<int64_t>(i) + 1;
      const std::string hlc = clock::Hlc{wall++, 0, kOrigin}.encode();
      if (i % (kEditsPerItem + 1) == 0) {
        item = clock::new_ulid();
        out.push_back({clock::new_ulid(), hlc, "item", item, "create",
                       nlohmann::json{{"content", "引擎收下的正文"},
                                      {"created_at", "2026-01-01T00:00:00.000Z"},
                                      {"stage", "inbox"},
                                      {"born_stage", "inbox"},
                                      {"born_device", nullptr}},
                       seq});
      } else if (i % 2 == 0) {
        out.push_back({clock::new_ulid(), hlc, "item", item, "set_field",
                       nlohmann::json{{"field", "content"}, {"value", "改过的正文"}}, seq});
      } else {
        out.push_back({clock::new_ulid(), hlc, "item", item, "set_field",
                       nlohmann::json{{"field", "priority"}, {"value", 2}}, seq});
      }
    }
    return out;
  }();
  return ops;
}

std::vector<engine::Msg> frames(bool reversed) {
  const auto& ops = origin_ops();
  std::vector<engine::Msg> out;
  for (size_t at = 0; at < ops.size(); at += kFrameOps) {
    const size_t end = std::min(ops.size(), at + kFrameOps);
    std::vector<replay::RemoteOp> frame(ops.begin() + static_cast<std::ptrdiff_t>(at),
                                        ops.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(engine::Msg{engine::Msg::Ops{kOrigin, std::move(frame)}});
  }
  if (reversed) std::reverse(out.begin(), out.end());
  return out;
}

// A fresh space with a started engine, as the runtime builds one.
struct EngineBenchSpace {
  bench_support::BenchSpace space{"engine"};
  engine::Engine engine;

  EngineBenchSpace()
      : engine(must(engine::Engine::create(space.conn, false,
                                           std::make_shared<sync::ops_serve::SharedOpsWorks>(),
                                           std::make_shared<engine::PeerCaps>()))) {
    must(engine.on_runtime_started(space.conn));
  }

  bool holds_every_op() {
    return must(engine::watermark(space.conn, kOrigin)) == static_cast<int64_t>(kOps) &&
           engine.slots.empty();
  }
};

void run_frames(benchmark::State& state, bool reversed) {
  origin_ops();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<EngineBenchSpace>();
    std::vector<engine::Msg> msgs = frames(reversed);
    state.ResumeTiming();
    for (auto& msg : msgs) {
      engine::Outputs outputs;
      auto done = s->engine.on_msg(s->space.conn, s->space.clock, kOrigin, engine::Route::Relay,
                                   std::move(msg), outputs);
      if (!done) {
        state.SkipWithError(done.error().message.c_str());
        return;
      }
    }
    state.PauseTiming();
    if (!s->holds_every_op()) {
      state.SkipWithError("the engine did not apply every op");
      return;
    }
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOps));
}

void BM_EngineFramesInOrder(benchmark::State& state) { run_frames(state, false); }
BENCHMARK(BM_EngineFramesInOrder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineFramesReversed(benchmark::State& state) { run_frames(state, true); }
BENCHMARK(BM_EngineFramesReversed)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineDirectReplayCalls(benchmark::State& state) {
  const auto& ops = origin_ops();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<EngineBenchSpace>();
    state.ResumeTiming();
    for (const auto& op : ops) {
      auto applied = replay::apply_remote_op(s->space.conn, s->space.clock, op);
      if (!applied || applied->kind != replay::OutcomeKind::Applied) {
        state.SkipWithError(applied ? "a benchmark op was not applied"
                                    : applied.error().message.c_str());
        return;
      }
    }
    state.PauseTiming();
    if (!s->holds_every_op()) {
      state.SkipWithError("replay did not apply every op");
      return;
    }
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOps));
}
BENCHMARK(BM_EngineDirectReplayCalls)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
