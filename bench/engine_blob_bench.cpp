// One 32 MiB image (the largest accepted) from device A to device B through
// the engines' test harness: B holds the image_add without the bytes, its
// relay session comes up, it asks for the image, pulls it from A, and A's
// blob pump streams it in 128 chunks (each read by incremental blob reading,
// sealed, opened, checked and appended by B's engine), after which B stores
// the bytes through replay. Beside it, attaching the same bytes locally on
// one device: the work every image costs once. The goal is the transfer
// within 3x of the local attach. A third benchmark times A's chunk reads
// alone.
//
// Memory, per run, as in the image attach benchmark: peak_extra_MiB is how
// far the resident set rose above its level before the call (VmHWM after
// resetting it through /proc/self/clear_refs) and sqlite_heap_peak_MiB is
// SQLite's own heap high-water mark within it. image_copies is the number
// of whole images the process held at once at its peak: for the transfer
// peak_extra / 32 MiB (A's bytes stay in its database file), for the local
// attach (peak_extra + the caller's buffer) / 32 MiB. streaming_heap_MiB is
// the heap in use while chunks flow (sampled as each chunk is read, above
// the level before the call): the receiver's one image plus a chunk or so.
// Space databases are read through a memory map, so the resident set also
// counts A's file pages as its chunks are read: those are the file itself,
// mapped, not a copy the program holds. heap_image_copies counts only what
// the program holds: the streaming heap, SQLite's heap peak when the bytes
// are stored, and the caller's buffer of the local attach.
// Run alone for clean figures:
//   bench/quorvel_bench --benchmark_filter=EngineBlob
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_space.h"
#include "logged_ops.h"
#include "peak_memory.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "replay/apply.h"
#include "replay/remote_op.h"
#include "support/engine_harness.h"
#include "sync/engine/blob_read.h"
#include "sync/engine/engine.h"

namespace {

using namespace quorvel;
using bench_support::BenchSpace;
using bench_support::must;
namespace engine = sync::engine;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kImageBytes = images::MAX_IMAGE_BYTES;

using bench_support::PeakMemory;

// The counters of one run; caller_copies counts the whole images the
// caller holds on top (the local attach's buffer).
void report(benchmark::State& state, const PeakMemory& peak, double caller_copies) {
  state.counters["peak_extra_MiB"] = peak.rss_extra_kib / 1024.0;
  state.counters["sqlite_heap_peak_MiB"] = peak.sqlite_peak_bytes / kMiB;
  state.counters["image_copies"] =
      peak.rss_extra_kib * 1024.0 / static_cast<double>(kImageBytes) + caller_copies;
  if (peak.sampled_heap_bytes > 0) {
    state.counters["streaming_heap_MiB"] = peak.sampled_heap_bytes / kMiB;
  }
  state.counters["heap_image_copies"] =
      (peak.sampled_heap_bytes + peak.sqlite_peak_bytes) / static_cast<double>(kImageBytes) +
      caller_copies;
}

// Incompressible bytes, touched so they are resident before measuring.
const std::vector<unsigned char>& shared_image_bytes() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(kImageBytes);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t word = random();
      for (size_t b = 0; b < 8; ++b) bytes[i + b] = static_cast<unsigned char>(word >> (8 * b));
    }
    bytes[0] = 0x89;
    return bytes;
  }();
  return data;
}

// Device A: an idea with the image attached, made once for every run.
BenchSpace& blob_source() {
  static BenchSpace space("engine-blob-source");
  static const bool made = [] {
    std::string item = must(notes::capture(space.conn, space.clock, "带一张大图"));
    must(images::attach(space.conn, space.clock, item, shared_image_bytes(), "image/png"));
    return true;
  }();
  (void)made;
  return space;
}

// A's log as B receives it.
std::vector<replay::RemoteOp> blob_source_ops() { return bench_support::logged_ops(blob_source().conn); }

bool has_image(db::Connection& conn) {
  return must(conn.query_int("SELECT COUNT(*) FROM item_image")).value_or(0) > 0;
}

void BM_EngineBlobTransfer32MiB(benchmark::State& state) {
  BenchSpace& a_space = blob_source();
  const std::vector<replay::RemoteOp> ops = blob_source_ops();
  PeakMemory peak;
  int64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // B already has A's ops, so its engine starts wanting the image.
    auto b_space = std::make_unique<BenchSpace>("engine-blob-b");
    for (const auto& op : ops) {
      auto applied = replay::apply_remote_op(b_space->conn, b_space->clock, op);
      if (!applied) {
        state.SkipWithError(applied.error().message.c_str());
        return;
      }
    }
    testing::HarnessOptions options;
    options.hello_every = 0;
    options.trace = false;
    // A probe, not a hold: the heap is sampled as each chunk is read, when
    // the chunk before it has been taken in by B.
    options.hold_chunk = [&peak](size_t, const engine::BlobServe&, uint32_t) {
      peak.sample_heap();
      return false;
    };
    auto h = std::make_unique<testing::EngineHarness>(options);
    const size_t a = h->add("A", a_space.conn, a_space.clock);
    const size_t b = h->add("B", b_space->conn, b_space->clock);
    // The relay already holds A's ops: A's session brings no broadcast.
    h->node(a).relay_acked_seq = must(engine::watermark(a_space.conn, h->node(a).id));
    h->relay_up(a);
    if (h->node(b).engine->missing_images.size() != 1) {
      state.SkipWithError("B does not want the image");
      return;
    }
    peak.before_call();
    state.ResumeTiming();

    h->relay_up(b);
    for (int ticks = 0; h->ok() && !has_image(b_space->conn) && ticks < 20; ++ticks) h->tick();

    state.PauseTiming();
    peak.after_call();
    if (!h->ok() || !has_image(b_space->conn)) {
      state.SkipWithError(h->ok() ? "B did not get the image" : h->failure_text().c_str());
      return;
    }
    chunks = h->stats.blob_chunks_delivered;
    h.reset();
    b_space.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageBytes));
  state.counters["chunks"] = static_cast<double>(chunks);
  report(state, peak, 0);
}
BENCHMARK(BM_EngineBlobTransfer32MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A's side alone: every chunk of the image read as A's blob pump reads it.
// Each read opens the blob afresh, and SQLite reaches the chunk's offset by
// following the row's chain of overflow pages from its start, so the reads
// of one image cost in the square of its size.
void BM_EngineBlobReadChunks32MiB(benchmark::State& state) {
  BenchSpace& a_space = blob_source();
  engine::BlobServe job;
  {
    auto row = must(a_space.conn.query_row("SELECT rowid, id, length(data) FROM item_image"));
    job.rowid = row.column_int64(0);
    job.image_id = must(row.text_at(1));
    job.size = row.column_int64(2);
  }
  for (auto _ : state) {
    for (int64_t idx = 0; idx < engine::blob_chunk_count(job.size); ++idx) {
      auto chunk = must(engine::read_blob_chunk(a_space.conn, job, idx));
      if (!chunk) {
        state.SkipWithError("the image changed");
        return;
      }
      benchmark::DoNotOptimize(chunk->data());
    }
  }
  state.SetBytesProcessed(state.iterations() * job.size);
}
BENCHMARK(BM_EngineBlobReadChunks32MiB)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EngineBlobLocalAttach32MiB(benchmark::State& state) {
  const std::vector<unsigned char>& data = shared_image_bytes();
  PeakMemory peak;
  for (auto _ : state) {
    state.PauseTiming();
    auto space = std::make_unique<BenchSpace>("engine-blob-local");
    std::string item = must(notes::capture(space->conn, space->clock, "带一张大图"));
    peak.before_call();
    state.ResumeTiming();

    auto attached = images::attach(space->conn, space->clock, item, data, "image/png");

    state.PauseTiming();
    peak.after_call();
    if (!attached) {
      state.SkipWithError(attached.error().message.c_str());
      return;
    }
    space.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageBytes));
  // The caller's buffer is one copy held throughout, already resident.
  report(state, peak, 1);
}
BENCHMARK(BM_EngineBlobLocalAttach32MiB)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
