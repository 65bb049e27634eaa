// Draining a reconcile plan for a peer that holds nothing (prepare, commit,
// frame after frame) over a log of 1,000,000 ops from 20 origins, beside a
// bare loop that reads the same rows 500 at a time with the run query and
// nothing else (no JSON parsing, no records). Both report ops/s; the goal is
// the plan at no less than half the bare rate. The plan run also reports the
// longest and the mean time one prepare held the works lock, in
// microseconds (max_lock_us, mean_lock_us).
//
// The log is filled in bulk, one transaction of plain inserts, with the 20
// origins interleaved as a busy space's log would be.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_space.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "sync/ops_serve/log_reads.h"
#include "sync/ops_serve/ops_works.h"

namespace {

using namespace quorvel;
using bench_support::must;

constexpr int64_t kLoggedOps = 1'000'000;
constexpr int kOrigins = 20;

struct ServeSpace {
  bench_support::BenchSpace space{"ops-serve"};
  std::vector<std::string> origins;

  ServeSpace() {
    for (int i = 0; i < kOrigins; ++i) {
      std::string id = "01HZZZZZZZZZZZZZZZZZZZZZ00";
      id[24] = "0123456789ABCDEFGHJK"[i];
      origins.push_back(id);
    }
    must(space.conn.exec("BEGIN"));
    auto stmt = must(space.conn.prepare(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, 'item', ?3, 'set_field', ?4, ?5)"));
    const std::string item = clock::new_ulid();
    for (int64_t i = 0; i < kLoggedOps; ++i) {
      const size_t origin = static_cast<size_t>(i % kOrigins);
      std::string hlc =
          clock::Hlc{static_cast<uint64_t>(1'600'000'000'000 + i), 0, origins[origin]}.encode();
      const char* payload = i % 3 == 0 ? R"({"field":"content","value":"一段正文"})"
                                       : R"({"field":"priority","value":2})";
      must(stmt.bind_all(clock::new_ulid(), hlc, item, payload, i / kOrigins + 1));
      must(stmt.run());
      stmt.reset();
    }
    must(space.conn.exec("COMMIT"));
  }
};

ServeSpace& serve_space() {
  static auto space = std::make_unique<ServeSpace>();
  return *space;
}

void BM_DrainPlanForEmptyPeer(benchmark::State& state) {
  ServeSpace& s = serve_space();
  sync::ops_serve::SharedOpsWorks shared;
  const std::string peer = "01HZZZZZZZZZZZZZZZZZZZZZZP";
  const int64_t bound = must(sync::ops_serve::snapshot_rowid(s.space.conn));
  int64_t served = 0;
  double max_lock_us = 0;
  double total_lock_us = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    lock_ops(shared)->on_hello(peer, sync::ops_serve::PlanMap{}, bound, 0);
    for (;;) {
      const auto started = std::chrono::steady_clock::now();
      auto works = lock_ops(shared);
      sync::ops_serve::PeerWork& work = *works->work_of(peer);
      auto prepared = must(work.prepare_next(s.space.conn));
      const auto* frame = std::get_if<sync::ops_serve::OpsFrame>(&prepared);
      if (frame == nullptr) break;
      served += static_cast<int64_t>(frame->ops.size());
      benchmark::DoNotOptimize(frame->ops.data());
      const auto held =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started);
      max_lock_us = std::max(max_lock_us, held.count());
      total_lock_us += held.count();
      ++frames;
      must(work.commit(frame->token.work_id, frame->token.seq));
    }
    state.PauseTiming();
    lock_ops(shared)->targets.clear();  // a fresh plan next round, gates open
    state.ResumeTiming();
  }
  state.SetItemsProcessed(served);
  state.counters["max_lock_us"] = max_lock_us;
  state.counters["mean_lock_us"] = frames == 0 ? 0 : total_lock_us / static_cast<double>(frames);
}

void BM_BareRunQuery(benchmark::State& state) {
  ServeSpace& s = serve_space();
  int64_t served = 0;
  for (auto _ : state) {
    auto stmt = must(s.space.conn.prepare(
        "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog "
        "WHERE origin = ?1 AND origin_seq >= ?2 ORDER BY origin_seq LIMIT 500"));
    for (const auto& origin : s.origins) {
      int64_t from = 1;
      for (;;) {
        must(stmt.bind_all(origin, from));
        int64_t rows = 0;
        while (must(stmt.step())) {
          benchmark::DoNotOptimize(stmt.column_text(5));
          from = stmt.column_int64(6) + 1;
          ++rows;
        }
        stmt.reset();
        served += rows;
        if (rows < 500) break;
      }
    }
  }
  state.SetItemsProcessed(served);
}

BENCHMARK(BM_DrainPlanForEmptyPeer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareRunQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
