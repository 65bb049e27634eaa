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
// messages/s and bytes/s (of the blobs) are the rates; of_bare is the
// relay's share of the baseline's message rate (the goal: at least 0.5);
// busy_per_run counts the Sends that the relay refused because B's queue
// was full (each is sent again); client_cores and server_cores say how busy
// each end was, so which one set the pace. Run them together so that the
// share is reported:
//   bench/quorvel_relay_bench --benchmark_filter=Direct --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "relay_bench_baselines.h"
#include "relay_bench_session.h"
#include "relay_bench_setup.h"
#include "relay_bench_transfer.h"
#include "relay_bench_ws.h"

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

size_t window_for(size_t blob_bytes) { return blob_bytes <= 1024 ? 256 : 32; }

std::string baseline_key(size_t blob_bytes) { return "direct/" + std::to_string(blob_bytes); }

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
struct Cores {
  double wall = 0;
  double client = 0;
  double server = 0;

  void report(benchmark::State& state) const {
    if (wall <= 0) return;
    state.counters["client_cores"] = client / wall;
    state.counters["server_cores"] = server / wall;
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

struct DirectFixture {
  std::unique_ptr<relay::testing::RelayProcess> relay;
  PairedAccount pair;
  std::unique_ptr<RelaySession> a;
  std::unique_ptr<RelaySession> b;
};

// B online first, so that A hears of it before it sends.
Result<DirectFixture> open_direct(WsLoop& loop) {
  DirectFixture f;
  QV_ASSIGN(f.relay, start_relay(bench_settings()));
  QV_ASSIGN(f.pair, register_paired_account(loop, f.relay->url()));
  QV_ASSIGN(f.b, authed_session(loop, f.relay->url(), f.pair.b));
  QV_ASSIGN(f.a, authed_session(loop, f.relay->url(), f.pair.a));
  QV_TRY(await_presence(loop, *f.a, f.pair.b.device, true));
  return f;
}

void BM_DirectRelay(benchmark::State& state) {
  const auto blob_bytes = static_cast<size_t>(state.range(0));
  keep_large_blocks_in_heap();
  WsLoop loop(kMaskChunk);
  auto fixture = open_direct(loop);
  if (!fixture) {
    state.SkipWithError(fixture.error().message.c_str());
    return;
  }
  DirectFixture& f = *fixture;
  const pid_t pid = f.relay->pid();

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
    const auto start = Clock::now();
    const double client_start = thread_cpu_seconds();
    const auto server_start = process_cpu_seconds(pid);
    fill_window(*f.a, sender);
    const bool finished = loop.run_until(
        [&] {
          return (sender.done() && receiver.done()) || f.a->conn.ended() || f.b->conn.ended();
        },
        kRunLimit);
    const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!finished || !sender.failure.empty() || !receiver.failure.empty() || sender.acked != kMessages ||
        receiver.got != kMessages) {
      const std::string why = !sender.failure.empty()     ? sender.failure
                              : !receiver.failure.empty() ? receiver.failure
                              : f.a->conn.ended() || f.b->conn.ended()
                                  ? "The relay ended a connection during the run."
                                  : "Not every Ack and Deliver came within the limit.";
      state.SkipWithError(why.c_str());
      break;
    }
    const auto server_end = process_cpu_seconds(pid);
    if (server_start && server_end) {
      cores.wall += run_seconds;
      cores.client += thread_cpu_seconds() - client_start;
      cores.server += *server_end - *server_start;
    }
    seconds += run_seconds;
    busy += sender.busy;
    in_order = in_order && receiver.in_order;
    // The run's records go with it.
    set_handler(*f.a, {});
    set_handler(*f.b, {});
  }
  report(state, blob_bytes);
  cores.report(state);
  const auto runs = static_cast<double>(state.iterations());
  if (runs > 0 && seconds > 0) {
    state.counters["busy_per_run"] = static_cast<double>(busy) / runs;
    state.counters["in_order"] = in_order ? 1 : 0;
    if (auto bare = baseline_median(baseline_key(blob_bytes))) {
      state.counters["of_bare"] = runs * static_cast<double>(kMessages) / seconds / *bare;
    }
  }
  (void)close_session(loop, *f.a);
  (void)close_session(loop, *f.b);
  f.relay->stop();
}

BENCHMARK(BM_DirectBareEcho)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRelay)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
