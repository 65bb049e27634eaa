// Replaying image ops. Two questions:
// - Does one image_add cost more as the space's log holds more image ops?
//   The numbering reads the item's adds by a payload member that no index
//   serves, so it visits every image_add of the space. BM_ReplayImageAdd
//   replays one add per iteration (its own transaction, as the engine does)
//   on items of a space with no image op, and of spaces with 10,000 and
//   100,000 image_adds over 1,000 items; the goal is the loaded cases within
//   2x of the empty one. Each space is made once, and its connection has
//   read the log once before the timed loop (the first read fills replay's
//   index of the log in the connection's temp schema).
// - What does storing late bytes of the largest image (32 MiB) cost, beside
//   attaching the same bytes locally (BM_AttachImage32MiB in
//   image_attach_bench.cpp)? BM_ApplyImageBytes32MiB reports time and, like
//   that benchmark, the resident-set growth above the level before the call
//   (peak_extra_MiB, VmHWM reset through /proc/self/clear_refs; the caller's
//   buffer is in the baseline) and SQLite's heap high-water mark
//   (sqlite_heap_peak_MiB). Run alone for clean figures:
//   bench/quorvel_bench --benchmark_filter='ImageAdd|ImageBytes|AttachImage'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "bench_space.h"
#include "peak_memory.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "images/images.h"
#include "replay/apply.h"
#include "replay/image_bytes.h"
#include "replay/image_numbering.h"
#include "replay/remote_op.h"

namespace {

using namespace quorvel;
using bench_support::BenchSpace;
using bench_support::must;

constexpr double kMebibyte = 1024.0 * 1024.0;
constexpr int64_t kItems = 1'000;
constexpr const char* kImageRemoteDevice = "01HZZZZZZZZZZZZZZZZZZZZZZB";
const std::string kSmallSha = std::string(64, 'a');  // never checked: no bytes follow

// A space with items and, optionally, image_adds of a remote device over
// them, written in bulk (plain inserts in one transaction, not replay).
struct ImageSpace {
  BenchSpace space{"image-replay"};
  std::vector<std::string> items;
  int64_t remote_seq = 0;
  uint64_t next_wall = 1'700'000'000'000;

  explicit ImageSpace(int64_t logged_adds) {
    must(space.conn.exec("BEGIN"));
    auto item = must(space.conn.prepare(
        "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
        "VALUES (?1, '见图1', 'inbox', '2026-09-01T08:00:00Z', '2026-09-01T08:00:00Z', 'inbox', "
        "(SELECT value FROM sync_meta WHERE key = 'device_id'))"));
    for (int64_t i = 0; i < kItems; ++i) {
      items.push_back(clock::new_ulid());
      must(item.bind_all(items.back()));
      must(item.run());
      item.reset();
    }
    auto add = must(space.conn.prepare(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, 'image', ?3, 'image_add', ?4, ?5)"));
    for (int64_t i = 0; i < logged_adds; ++i) {
      replay::RemoteOp op = next_add(items[static_cast<size_t>(i % kItems)], i / kItems + 1);
      must(add.bind_all(op.op_id, op.hlc, op.entity_id, op.payload.dump(), op.origin_seq));
      must(add.run());
      add.reset();
    }
    must(space.conn.exec("COMMIT"));
    if (!items.empty() && !replay::effective_seqs(space.conn, items.front())) {
      throw std::runtime_error("the numbering of the bench space failed");
    }
  }

  replay::RemoteOp next_add(const std::string& item_id, int64_t seq,
                            const std::string& sha256 = kSmallSha, int64_t bytes = 1000) {
    nlohmann::json payload = {{"bytes", bytes},
                              {"item_id", item_id},
                              {"mime", "image/png"},
                              {"seq", seq},
                              {"sha256", sha256}};
    return replay::RemoteOp{clock::new_ulid(),
                            clock::Hlc{next_wall++, 0, kImageRemoteDevice}.encode(),
                            "image",
                            clock::new_ulid(),
                            "image_add",
                            std::move(payload),
                            ++remote_seq};
  }
};

ImageSpace& image_space(int64_t logged_adds) {
  static std::map<int64_t, std::unique_ptr<ImageSpace>> spaces;
  auto& slot = spaces[logged_adds];
  if (!slot) slot = std::make_unique<ImageSpace>(logged_adds);
  return *slot;
}

void BM_ReplayImageAdd(benchmark::State& state) {
  ImageSpace& fixture = image_space(state.range(0));
  size_t next_item = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& item = fixture.items[next_item++ % fixture.items.size()];
    replay::RemoteOp op = fixture.next_add(item, 1);  // collides with the item's first
    state.ResumeTiming();
    auto applied = replay::apply_remote_op(fixture.space.conn, fixture.space.clock, op);
    if (!applied) {
      state.SkipWithError(applied.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplayImageAdd)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The numbering alone, read outside any write: what the slope above is made of.
void BM_EffectiveSeqs(benchmark::State& state) {
  ImageSpace& fixture = image_space(state.range(0));
  size_t next_item = 0;
  for (auto _ : state) {
    auto seqs = replay::effective_seqs(fixture.space.conn,
                                       fixture.items[next_item++ % fixture.items.size()]);
    if (!seqs) {
      state.SkipWithError(seqs.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(seqs);
  }
}
BENCHMARK(BM_EffectiveSeqs)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);


std::vector<unsigned char> incompressible_bytes(size_t size) {
  std::vector<unsigned char> data(size);
  std::mt19937_64 random(7);
  for (auto& byte : data) byte = static_cast<unsigned char>(random());
  return data;
}

void BM_ApplyImageBytes32MiB(benchmark::State& state) {
  ImageSpace fixture(0);
  const std::string& item = fixture.items.front();
  std::vector<unsigned char> data = incompressible_bytes(images::MAX_IMAGE_BYTES);
  const std::string sha256 = sha256_hex(data);
  bench_support::PeakMemory peak;
  int64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    replay::RemoteOp op =
        fixture.next_add(item, ++seq, sha256, static_cast<int64_t>(data.size()));
    auto added = replay::apply_remote_op(fixture.space.conn, fixture.space.clock, op);
    if (!added) {
      state.SkipWithError(added.error().message.c_str());
      break;
    }
    peak.before_call();
    state.ResumeTiming();

    auto stored = replay::apply_image_bytes(fixture.space.conn, op.entity_id, data);

    state.PauseTiming();
    peak.after_call();
    if (!stored || stored->kind != replay::BytesOutcomeKind::Stored) {
      state.SkipWithError(stored ? "the bytes were not stored" : stored.error().message.c_str());
      break;
    }
    must(fixture.space.conn.execute("DELETE FROM item_image WHERE id = ?1", op.entity_id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["peak_extra_MiB"] = peak.rss_extra_kib / 1024.0;
  state.counters["sqlite_heap_peak_MiB"] = peak.sqlite_peak_bytes / kMebibyte;
}
BENCHMARK(BM_ApplyImageBytes32MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
