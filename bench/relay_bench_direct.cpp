// Throughput of the Direct lane: 10,000 Sends of 1 KiB, and of 256 KiB,
// from device A to device B of one account through the real quorvel-relay
// program (on loopback, in its own process, with its default queue_bytes),
// beside the bare baseline: the same client writing 10,000 binary messages
// of the same size to a bare Beast WebSocket echo server (in this process,
// on its own thread, reading each message whole and writing it back) and
// reading the 10,000 echoes.
//
// The client is one thread: A keeps a window of Sends without an answer in
// flight and B reads the Delivers on the same loop, as the echo's one
// connection writes and reads. A relay run is done when A has all its Acks
// and B all its Delivers, a baseline run when every echo is back.
//
// The same runs on PostgreSQL (--pg, a database of their own in the
// benchmarks' throwaway cluster): BM_DirectRelayPostgres with A and B on
// one node, BM_DirectRelayTwoNodes with A on one node and B on another of
// the same database, so that every Send, and every answer to it, goes from
// node to node through the database's queue of events. Each run's label
// says where its devices were.
//
// messages/s and bytes/s (of the blobs) are the rates; of_bare is the
// relay's share of the baseline's message rate (the goal: at least 0.5);
// busy_per_run counts the Sends that the relay refused because B's queue
// was full (each is sent again); client_cores and server_cores (every node)
// say how busy each end was, so which one set the pace, and on PostgreSQL
// db_cores the cluster's processes, pg_fsync whether they flushed their
// commits to disk, and of_sqlite_node the share of BM_DirectRelay's rate.
// Run them together so that the shares are reported:
//   bench/quorvel_relay_bench --benchmark_filter=Direct --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_bench_baselines.h"
#include "relay_bench_pg.h"
#include "relay_bench_session.h"
#include "relay_bench_setup.h"
#include "relay_bench_transfer.h"
#include "relay_bench_ws.h"
#include "store/pg_connection.h"

namespace {

using namespace quorvel;
using namespace quorvel::bench_support;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMessages = 10'000;
constexpr int64_t kSmall = 1024;
constexpr int64_t kLarge = 256 * 1024;
// Beast masks a client's message through a buffer of this size and writes
// it a chunk at a time; both ends of the comparison use the same client.
constexpr size_t kMaskChunk = 64 * 1024;
// A run that takes longer than this has stalled.
constexpr Millis kRunLimit{120'000};
// Every blob of a run on PostgreSQL may pass through the database, up to
// 2.5 GiB of rows written and removed again.
constexpr Millis kPgRunLimit{600'000};

size_t window_for(size_t blob_bytes) { return blob_bytes <= 1024 ? 256 : 32; }

std::string baseline_key(size_t blob_bytes) { return "direct/" + std::to_string(blob_bytes); }
// BM_DirectRelay's rate, which the runs on PostgreSQL are reported against.
std::string sqlite_node_key(size_t blob_bytes) { return "direct/sqlite_node/" + std::to_string(blob_bytes); }

void report(benchmark::State& state, size_t blob_bytes) {
  const auto runs = static_cast<double>(state.iterations());
  const double messages = runs * static_cast<double>(kMessages);
  state.counters["messages"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["bytes"] =
      benchmark::Counter(messages * static_cast<double>(blob_bytes), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1024);
  state.counters["window"] = static_cast<double>(window_for(blob_bytes));
}

// The cores that each end kept busy over the runs: the client (this
// thread, both of the relay's devices or the echo's one connection) and the
// server (the relay process, both its threads; the echo server's thread).
// One end near 1 while the other is well below says which one set the pace.
// On PostgreSQL the database's processes are a third end.
struct Cores {
  double wall = 0;
  double client = 0;
  double server = 0;
  std::optional<double> db;

  void report(benchmark::State& state) const {
    if (wall <= 0) return;
    state.counters["client_cores"] = client / wall;
    state.counters["server_cores"] = server / wall;
    if (db) state.counters["db_cores"] = *db / wall;
  }
};

void BM_DirectBareEcho(benchmark::State& state) {
  const auto blob_bytes = static_cast<size_t>(state.range(0));
  const size_t window = window_for(blob_bytes);
  keep_large_blocks_in_heap();
  auto server = EchoServer::start();
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  WsLoop loop(kMaskChunk);

  uint64_t sent = 0;
  uint64_t back = 0;
  std::string failure;
  auto dialed = loop.dial((*server)->url(), {});
  if (!dialed) {
    state.SkipWithError(dialed.error().message.c_str());
    return;
  }
  WsConn conn = *dialed;
  const auto fill = [&] {
    while (sent < kMessages && sent - back < window) conn.send(numbered_blob(sent++, blob_bytes));
  };
  conn.on_message([&](std::span<const uint8_t> echo) {
    if (echo.size() != blob_bytes || blob_number(echo) != back) {
      failure = "An echo came back changed or out of order.";
      return;
    }
    ++back;
    fill();
  });
  if (!loop.run_until([&] { return conn.open() || conn.ended(); }, kStepLimit) || !conn.open()) {
    state.SkipWithError(("The echo server could not be reached: " + conn.error()).c_str());
    return;
  }

  Cores cores;
  for (auto _ : state) {
    sent = 0;
    back = 0;
    const auto start = Clock::now();
    const double client_start = thread_cpu_seconds();
    const double server_start = (*server)->cpu_seconds();
    fill();
    const bool finished = loop.run_until(
        [&] { return back == kMessages || !failure.empty() || conn.ended(); }, kRunLimit);
    const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!failure.empty() || !finished || back != kMessages) {
      state.SkipWithError(failure.empty() ? "The echoes did not all come back." : failure.c_str());
      break;
    }
    cores.wall += run_seconds;
    cores.client += thread_cpu_seconds() - client_start;
    cores.server += (*server)->cpu_seconds() - server_start;
    record_baseline(baseline_key(blob_bytes), static_cast<double>(kMessages) / run_seconds);
  }
  report(state, blob_bytes);
  cores.report(state);
  conn.close();
  (void)loop.run_until([&] { return conn.ended(); }, kStepLimit);
}

// Where a run's two devices are served.
struct Topology {
  const char* label;
  bool postgres = false;
  bool two_nodes = false;  // A on the first node, B on a second one of the same database
  Millis run_limit = kRunLimit;
};

constexpr Topology kSqliteNode{"sqlite, one node", false, false, kRunLimit};
constexpr Topology kPgNode{"postgres, one node", true, false, kPgRunLimit};
constexpr Topology kPgTwoNodes{"postgres, two nodes", true, true, kPgRunLimit};

struct DirectFixture {
  std::vector<std::unique_ptr<relay::testing::RelayProcess>> nodes;  // A's first, B's last
  // A connection of the benchmark's own to the database, which reads the
  // cluster's CPU time; none on SQLite.
  std::optional<relay::store::pg::Connection> pg;
  bool pg_fsync = false;
  PairedAccount pair;
  std::unique_ptr<RelaySession> a;
  std::unique_ptr<RelaySession> b;
};

// The pair is registered through A's node and each device signs in on its
// own; B online first, so that A hears of it (from B's node, when that is
// another) before it sends.
Result<DirectFixture> open_direct(WsLoop& loop, const Topology& where) {
  DirectFixture f;
  std::vector<std::string> database_args;
  if (where.postgres) {
    QV_ASSIGN(const std::string conninfo, fresh_pg_database());
    QV_ASSIGN(auto conn, relay::store::pg::Connection::open(conninfo));
    f.pg.emplace(std::move(conn));
    QV_ASSIGN(f.pg_fsync, pg_fsync_on(*f.pg));
    database_args = {"--pg", conninfo};
  }
  const size_t nodes = where.two_nodes ? 2 : 1;
  for (size_t i = 0; i < nodes; ++i) {
    QV_ASSIGN(auto node, start_relay(bench_settings(), database_args));
    f.nodes.push_back(std::move(node));
  }
  const std::string a_url = f.nodes.front()->url();
  const std::string b_url = f.nodes.back()->url();
  QV_ASSIGN(f.pair, register_paired_account(loop, a_url));
  QV_ASSIGN(f.b, authed_session(loop, b_url, f.pair.b));
  QV_ASSIGN(f.a, authed_session(loop, a_url, f.pair.a));
  QV_TRY(await_presence(loop, *f.a, f.pair.b.device, true));
  return f;
}

// The CPU time of every node so far.
Result<double> nodes_cpu_seconds(const DirectFixture& f) {
  double seconds = 0;
  for (const auto& node : f.nodes) {
    QV_ASSIGN(const double used, process_cpu_seconds(node->pid()));
    seconds += used;
  }
  return seconds;
}

// The cluster's CPU time so far; none on SQLite, or when it cannot be read.
std::optional<double> db_cpu_seconds(DirectFixture& f) {
  if (!f.pg) return std::nullopt;
  auto used = pg_cpu_seconds(*f.pg);
  if (!used) return std::nullopt;
  return *used;
}

void run_direct(benchmark::State& state, const Topology& where) {
  const auto blob_bytes = static_cast<size_t>(state.range(0));
  keep_large_blocks_in_heap();
  WsLoop loop(kMaskChunk);
  auto fixture = open_direct(loop, where);
  if (!fixture) {
    state.SkipWithError(fixture.error().message.c_str());
    return;
  }
  DirectFixture& f = *fixture;
  state.SetLabel(where.label);

  Cores cores;
  double seconds = 0;
  uint64_t busy = 0;
  bool in_order = true;
  for (auto _ : state) {
    Sender sender =
        make_sender(f.pair.b.device, sync_proto::Lane::Direct, blob_bytes, kMessages, window_for(blob_bytes));
    Receiver receiver = make_receiver(f.pair.a.device, blob_bytes, kMessages, false);
    set_handler(*f.a, [&](sync_proto::ServerMsg& msg) { take_answer(*f.a, sender, msg); });
    set_handler(*f.b, [&](sync_proto::ServerMsg& msg) { take_deliver(receiver, msg); });
    const auto db_start = db_cpu_seconds(f);
    const auto start = Clock::now();
    const double client_start = thread_cpu_seconds();
    const auto server_start = nodes_cpu_seconds(f);
    fill_window(*f.a, sender);
    const bool finished = loop.run_until(
        [&] {
          return (sender.done() && receiver.done()) || f.a->conn.ended() || f.b->conn.ended();
        },
        where.run_limit);
    const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!finished || !sender.failure.empty() || !receiver.failure.empty() || sender.acked != kMessages ||
        receiver.got != kMessages) {
      const std::string why = !sender.failure.empty()     ? sender.failure
                              : !receiver.failure.empty() ? receiver.failure
                              : f.a->conn.ended() || f.b->conn.ended()
                                  ? "The relay ended a connection during the run."
                                  : "Not every Ack and Deliver came within the limit (" +
                                        std::to_string(sender.acked) + " Acks, " +
                                        std::to_string(receiver.got) + " Delivers).";
      state.SkipWithError(why.c_str());
      break;
    }
    const auto server_end = nodes_cpu_seconds(f);
    const double client_end = thread_cpu_seconds();
    const auto db_end = db_cpu_seconds(f);
    if (server_start && server_end) {
      cores.wall += run_seconds;
      cores.client += client_end - client_start;
      cores.server += *server_end - *server_start;
      if (db_start && db_end) cores.db = cores.db.value_or(0) + (*db_end - *db_start);
    }
    seconds += run_seconds;
    busy += sender.busy;
    in_order = in_order && receiver.in_order;
    if (!where.postgres) record_baseline(sqlite_node_key(blob_bytes), static_cast<double>(kMessages) / run_seconds);
    // The run's records go with it.
    set_handler(*f.a, {});
    set_handler(*f.b, {});
  }
  report(state, blob_bytes);
  cores.report(state);
  const auto runs = static_cast<double>(state.iterations());
  if (runs > 0 && seconds > 0) {
    const double rate = runs * static_cast<double>(kMessages) / seconds;
    state.counters["busy_per_run"] = static_cast<double>(busy) / runs;
    state.counters["in_order"] = in_order ? 1 : 0;
    if (auto bare = baseline_median(baseline_key(blob_bytes))) state.counters["of_bare"] = rate / *bare;
    if (where.postgres) {
      state.counters["pg_fsync"] = f.pg_fsync ? 1 : 0;
      if (auto sqlite = baseline_median(sqlite_node_key(blob_bytes))) state.counters["of_sqlite_node"] = rate / *sqlite;
    }
  }
  (void)close_session(loop, *f.a);
  (void)close_session(loop, *f.b);
  for (auto& node : f.nodes) node->stop();
}

void BM_DirectRelay(benchmark::State& state) { run_direct(state, kSqliteNode); }
void BM_DirectRelayPostgres(benchmark::State& state) { run_direct(state, kPgNode); }
void BM_DirectRelayTwoNodes(benchmark::State& state) { run_direct(state, kPgTwoNodes); }

BENCHMARK(BM_DirectBareEcho)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRelay)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRelayPostgres)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRelayTwoNodes)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
