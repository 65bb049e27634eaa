// Appending one local op in its own transaction on a space whose log already
// holds a million ops, beside a bare single-row INSERT + COMMIT on the same
// file: the op's numbering lookup and clock write must stay O(log n).
//
// Where the time went (perf, Release, 1,000,000 ops): preparing the three
// statements of every append (the op insert with its checks and four
// indexes, the numbering lookup, the watermark upsert) cost more CPU than
// running them; the rest is the write-ahead log: the op dirties five b-tree
// pages and the watermark one more, against two for the bare insert, each
// one pwrite before the commit's fdatasync. The three statements now come
// from the connection's statement cache. Measured on this machine: before
// 538 µs wall / 343 µs CPU against 190 / 81 µs (2.8x); after 380-450 µs /
// 185-223 µs against 200-300 / 88-128 µs (1.5x-1.9x, the spread being the
// disk). The remaining gap is the extra pages the op log's indexes write.
//
// The same append on a connection with the runtime's op-log hook installed
// and a runtime waiting on the notice asynchronously: each append raises
// the notice (the waiter's completion posted to its executor) and the
// waiter runs and waits again, all inside the timed loop. The goal is
// within 1.05x of the plain append: the wake-up is one atomic exchange, a
// short lock and a post against a transaction that writes the disk.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_space.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "oplog/append.h"
#include "sync/transport/common/oplog_hook.h"
#include "sync/transport/common/oplog_notice.h"
#include "sync/transport/common/shutdown_watch.h"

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

void BM_AppendOpWithHookAndAsyncNotice(benchmark::State& state) {
  namespace asio = boost::asio;
  using quorvel::sync::transport::OpLogNotice;
  using quorvel::sync::transport::ShutdownWatch;
  using quorvel::sync::transport::Wake;
  BigLog& log = big_log();
  asio::io_context io;
  auto notice = std::make_shared<OpLogNotice>();
  ShutdownWatch shutdown;
  int64_t wakes = 0;
  quorvel::sync::transport::hook_oplog_writes(log.conn, notice);
  auto waiter = [&]() -> asio::awaitable<void> {
    while (co_await notice->async_wait(shutdown, asio::use_awaitable) == Wake::Ready) ++wakes;
  };
  asio::co_spawn(io, waiter, asio::detached);
  io.poll();
  for (auto _ : state) {
    (void)log.conn.exec("BEGIN");
    auto r = oplog::append_returning(log.conn, log.clock, "item", "X", "tombstone", nlohmann::json::object());
    if (!r) state.SkipWithError(r.error().message.c_str());
    (void)log.conn.exec("COMMIT");
    io.poll();
  }
  shutdown.request();
  io.run();
  log.conn.set_update_hook(nullptr, nullptr);
  if (wakes != state.iterations()) state.SkipWithError("a wake-up was lost or doubled");
}
BENCHMARK(BM_AppendOpWithHookAndAsyncNotice)->Unit(benchmark::kMicrosecond);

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
