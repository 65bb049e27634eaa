// Two sync engines converging through the test harness's sealing router:
// device A made 10,000 ops of its own through the notebook's operations
// (2,000 captured ideas, each edited four times); a fresh device B comes
// online, its Hello starts A's reconcile plan, and A's frames (sealed,
// opened, vetted, buffered and applied by B's engine) bring B every op.
// Beside it the same ops handed to replay::apply_remote_op on a fresh space
// one by one in order: the work the engines, the serving and the sealing
// add to. Both report ops/s over wall time; the goal is the harness run
// within 3x of the direct calls.
//
// BM_EngineSyncImagesCatchUp: the same kind of catch-up with images. A made
// 10,000 ops of its own, 2,000 of them image_adds (2,000 ideas, each
// captured, edited three times and given an image); B receives them into an
// empty space, and into a space that already holds 50,000 image ops of a
// third device (which A holds too, so only A's ops travel). B fetches no
// image bytes: what is timed is the ops. The goal is the loaded catch-up
// within 3x of the empty one. Each run's B is a new space, the third
// device's ops written into it in bulk before the clock runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_space.h"
#include "edited_ideas.h"
#include "logged_ops.h"
#include "clock/hlc.h"
#include "images/images.h"
#include "notes/ideas.h"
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

constexpr int64_t kImageIdeas = 2'000;
constexpr int64_t kThirdDeviceImageOps = 50'000;
constexpr int64_t kThirdDeviceItems = 1'000;
constexpr const char* kThirdDevice = "01HZZZZZZZZZZZZZZZZZZZZZZC";

// The third device's items with their images and image_adds, the same
// rows (ids and HLCs) in every space they are written to.
void write_third_device_images(bench_support::BenchSpace& space) {
  must(space.conn.exec("BEGIN"));
  auto item = must(space.conn.prepare(
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "VALUES (?1, '见图1', 'inbox', '2026-09-01T08:00:00Z', '2026-09-01T08:00:00Z', 'inbox', "
      "(SELECT value FROM sync_meta WHERE key = 'device_id'))"));
  auto image = must(space.conn.prepare(
      "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
      "VALUES (?1, ?2, ?3, x'89504e470d0a1a0a', 'image/png', '2026-09-01T08:00:00Z')"));
  auto counter = must(space.conn.prepare(
      "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2)"));
  auto add = must(space.conn.prepare(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "VALUES (?1, ?2, 'image', ?3, 'image_add', ?4, ?5)"));
  auto item_id = [](int64_t i) { return fmt::format("01C{:023d}", i); };
  for (int64_t i = 0; i < kThirdDeviceItems; ++i) {
    must(item.bind_all(item_id(i)));
    must(item.run());
    item.reset();
    must(counter.bind_all(item_id(i), kThirdDeviceImageOps / kThirdDeviceItems));
    must(counter.run());
    counter.reset();
  }
  for (int64_t i = 0; i < kThirdDeviceImageOps; ++i) {
    const std::string host = item_id(i % kThirdDeviceItems);
    const int64_t seq = i / kThirdDeviceItems + 1;
    const std::string image_id = fmt::format("01D{:023d}", i);
    must(image.bind_all(image_id, host, seq));
    must(image.run());
    image.reset();
    nlohmann::json payload = {{"bytes", 8},
                              {"item_id", host},
                              {"mime", "image/png"},
                              {"seq", seq},
                              {"sha256", std::string(64, 'a')}};
    const std::string hlc =
        clock::Hlc{static_cast<uint64_t>(1'600'000'000'000 + i), 0, kThirdDevice}.encode();
    must(add.bind_all(fmt::format("01E{:023d}", i), hlc, image_id, payload.dump(), i + 1));
    must(add.run());
    add.reset();
  }
  must(space.conn.exec("COMMIT"));
}

// Device A with its ops, with or without the third device's images under
// them; made once for every run.
bench_support::BenchSpace& image_source(bool loaded) {
  static std::map<bool, std::unique_ptr<bench_support::BenchSpace>> spaces;
  auto& slot = spaces[loaded];
  if (slot) return *slot;
  slot = std::make_unique<bench_support::BenchSpace>("engine-sync-images-source");
  bench_support::BenchSpace& space = *slot;
  if (loaded) write_third_device_images(space);
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2};
  for (int64_t i = 0; i < kImageIdeas; ++i) {
    std::string id = must(notes::capture(space.conn, space.clock, fmt::format("第 {} 条想法", i)));
    for (int e = 1; e <= 3; ++e) {
      must(notes::edit(space.conn, space.clock, id, fmt::format("第 {} 条想法,改过 {} 次", i, e)));
    }
    (void)must(images::attach(space.conn, space.clock, id, png, "image/png"));
  }
  return space;
}

void BM_EngineSyncImagesCatchUp(benchmark::State& state) {
  const bool loaded = state.range(0) > 0;
  bench_support::BenchSpace& a_space = image_source(loaded);
  const int64_t total = must(a_space.conn.query_int("SELECT COUNT(*) FROM oplog")).value_or(0);
  int64_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b_space = std::make_unique<bench_support::BenchSpace>("engine-sync-images-b");
    if (loaded) write_third_device_images(*b_space);
    const int64_t before = must(b_space->conn.query_int("SELECT COUNT(*) FROM oplog")).value_or(0);
    testing::HarnessOptions options;
    options.hello_every = 0;
    options.trace = false;
    auto h = std::make_unique<testing::EngineHarness>(options);
    const size_t a = h->add("A", a_space.conn, a_space.clock);
    const size_t b = h->add("B", b_space->conn, b_space->clock, /*blobs_off=*/true);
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
    received = total - before;
    h.reset();
    b_space.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * received);
  state.counters["ops_received"] = static_cast<double>(received);
  state.counters["image_ops_in_space"] = loaded ? static_cast<double>(kThirdDeviceImageOps) : 0.0;
}
BENCHMARK(BM_EngineSyncImagesCatchUp)
    ->ArgName("image_ops_in_space")
    ->Arg(0)
    ->Arg(kThirdDeviceImageOps)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
