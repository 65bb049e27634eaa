// Appending one local op in its own transaction on a space whose log already
// holds a million ops, beside a bare single-row INSERT + COMMIT on the same
// file: the op's numbering lookup and clock write must stay O(log n).
#include <benchmark/benchmark.h>


#include "bench_space.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "oplog/append.h"

namespace {

using namespace quorvel;

constexpr int64_t kExistingOps = 1'000'000;

// The space and its bulk-filled log, built once for both benchmarks.
struct BigLog {
  bench_support::BenchSpace space{"oplog"};
  db::Connection& conn = space.conn;
  clock::Clock& clock = space.clock;

  BigLog() {
    // Fill the log with remote ops from one other device and local ops, in bulk.
    (void)conn.exec("BEGIN");
    auto stmt = std::move(conn.prepare(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, 'item', ?3, 'tombstone', '{}', ?4)")).value();
    for (int64_t i = 1; i <= kExistingOps; ++i) {
      const std::string& device = (i % 2 == 0) ? clock.device_id : std::string("01HZZZZZZZZZZZZZZZZZZZZZZA");
      (void)stmt.bind_all(clock::new_ulid(), clock::Hlc{static_cast<uint64_t>(i), 0, device}.encode(),
                          std::to_string(i), (i + 1) / 2);
      (void)stmt.run();
      stmt.reset();
    }
    (void)conn.exec("COMMIT");
    (void)conn.exec("CREATE TABLE bare (id TEXT PRIMARY KEY, payload TEXT NOT NULL)");
  }

};

BigLog& big_log() {
  static BigLog log;
  return log;
}

void BM_AppendOpInOwnTransaction(benchmark::State& state) {
  BigLog& log = big_log();
  for (auto _ : state) {
    (void)log.conn.exec("BEGIN");
    auto r = oplog::append_returning(log.conn, log.clock, "item", "X", "tombstone", nlohmann::json::object());
    if (!r) state.SkipWithError(r.error().message.c_str());
    (void)log.conn.exec("COMMIT");
  }
}
BENCHMARK(BM_AppendOpInOwnTransaction)->Unit(benchmark::kMicrosecond);

void BM_BareInsertCommit(benchmark::State& state) {
  BigLog& log = big_log();
  for (auto _ : state) {
    (void)log.conn.exec("BEGIN");
    (void)log.conn.execute("INSERT INTO bare (id, payload) VALUES (?1, '{}')", clock::new_ulid());
    (void)log.conn.exec("COMMIT");
  }
}
BENCHMARK(BM_BareInsertCommit)->Unit(benchmark::kMicrosecond);

}  // namespace
