// The sync runtime's server session end to end: two spaces, each with its
// own supervisor runtime (the product's run loop and durations), syncing
// through the real quorvel-relay program on loopback. Each beside its
// baseline:
//
// - BM_RuntimeCatchUpLocalApply / BM_RuntimeCatchUpThroughRelay: 10,000
//   ops made on device A (2,000 captured ideas, each edited four times)
//   reaching a fresh device B through both runtimes and the relay (dial,
//   authentication, Hellos, A's catch-up served a batch at a time), from
//   the start of the runtimes until B holds every op of A; against
//   replay::apply_remote_op of the same ops on a fresh space. of_local is
//   the relay run's share of the local rate (goal: at least 1/3).
// - BM_RuntimeBareSendRoundTrip / BM_RuntimeIdeaReachesPeer: a Send of 64
//   bytes from one device to another through the relay, until the Deliver
//   and the Ack are in, against an idea captured on A until B's space
//   holds it, both online; the median and the 90th percentile of 100
//   (goal: the idea's median under 1 s).
//
// Run them together so that the shares are reported:
//   bench/quorvel_relay_bench --benchmark_filter=Runtime
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_space.h"
#include "edited_ideas.h"
#include "logged_ops.h"
#include "notes/ideas.h"
#include "relay_bench_baselines.h"
#include "relay_bench_session.h"
#include "relay_bench_setup.h"
#include "relay_bench_ws.h"
#include "replay/apply.h"
#include "sync/engine/engine.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/session/run.h"

namespace {

using namespace quorvel;
using namespace quorvel::bench_support;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSyncOps = 10'000;
constexpr int kEditsPerIdea = 4;
constexpr int kLatencySamples = 100;
constexpr auto kRuntimeRunLimit = std::chrono::seconds(300);

BenchSpace& source() {
  static BenchSpace space("runtime-sync-source");
  static const bool made = [] {
    capture_edited_ideas(space, kSyncOps, kEditsPerIdea);
    return true;
  }();
  (void)made;
  return space;
}

std::string device_id_of(db::Connection& conn) { return *must(sync::transport::meta_get(conn, "device_id")); }

// A copy of the source space, in a file of its own.
std::unique_ptr<BenchSpace> copy_of_source() {
  auto copy = std::make_unique<BenchSpace>("runtime-sync-a");
  const std::string path = copy->path.string();
  copy->conn = db::Connection();
  std::filesystem::remove(path);
  must(source().conn.exec("VACUUM INTO '" + path + "'"));
  copy->conn = must(db::open(path));
  copy->clock = must(clock::Clock::load(copy->conn));
  return copy;
}

// Spaces registered as the two devices of a new account and run by one
// supervisor on a thread of its own, until this goes.
struct RuntimePair {
  RuntimePair(const std::string& relay_url, BenchSpace& a, BenchSpace& b) {
    relay::testing::TestDevice da = device_for(a, relay::testing::new_ulid());
    relay::testing::TestDevice dev_b = device_for(b, da.account);
    WsLoop loop;
    must(register_pair_of(loop, relay_url, da, dev_b));
    std::array<unsigned char, 32> k_acc{};
    randombytes_buf(k_acc.data(), k_acc.size());
    must(sync::transport::save_config(a.conn, da.account, k_acc, da.seed, relay_url, true));
    must(sync::transport::save_config(b.conn, da.account, k_acc, dev_b.seed, relay_url, true));
    a_id = da.device;
    runtimes.push_back(activate(a, "main"));
    runtimes.push_back(activate(b, relay::testing::new_ulid()));
    thread = std::thread([this] { io.run(); });
  }
  ~RuntimePair() {
    for (auto& runtime : runtimes) runtime->shutdown->request();
    for (auto& runtime : runtimes) {
      if (auto task = runtime->take_task()) task->wait_until(Clock::now() + std::chrono::seconds(30));
    }
    work.reset();
    thread.join();
  }

  static relay::testing::TestDevice device_for(BenchSpace& space, const std::string& account) {
    relay::testing::TestDevice device;
    device.account = account;
    device.device = device_id_of(space.conn);
    randombytes_buf(device.seed.data(), device.seed.size());
    device.pubkey = sync::transport::pubkey_of(device.seed);
    return device;
  }

  std::shared_ptr<sync::supervisor::ActiveRuntime> activate(BenchSpace& space, const std::string& id) {
    sync::supervisor::ActivateSpec spec;
    spec.id = id;
    spec.db_path = space.path;
    spec.boot_dir = space.path.parent_path() / ".boot";
    spec.serves_snapshots = true;
    return must(supervisor.activate(std::move(spec), std::move(space.conn), std::move(space.clock)));
  }

  // How many of A's own ops B holds.
  int64_t b_holds_of_a() {
    auto& b = runtimes[1];
    std::lock_guard lock(b->db->mutex);
    return must(sync::engine::watermark(b->db->value, a_id));
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  sync::supervisor::SpaceSupervisor supervisor{
      io.get_executor(), 8, nullptr,
      sync::supervisor::RuntimeSetup{sync::transport::run_body, sync::transport::TimeSource(), {}}};
  std::vector<std::shared_ptr<sync::supervisor::ActiveRuntime>> runtimes;
  std::string a_id;
  std::thread thread;
};

// Looks again every half millisecond: the figures are far above that.
template <class F>
bool wait_for(F done, std::chrono::seconds limit = kRuntimeRunLimit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

std::unique_ptr<relay::testing::RelayProcess> relay_or_skip(benchmark::State& state) {
  auto relay = start_relay(bench_settings());
  if (!relay) {
    state.SkipWithError(relay.error().message.c_str());
    return nullptr;
  }
  return std::move(*relay);
}

void BM_RuntimeCatchUpThroughRelay(benchmark::State& state) {
  const int64_t own = must(sync::engine::watermark(source().conn, device_id_of(source().conn)));
  double seconds = 0;
  for (auto _ : state) {
    // A's device id is in the ops it made: each run registers it anew, on
    // a relay of its own.
    auto relay = relay_or_skip(state);
    if (!relay) return;
    auto a = copy_of_source();
    auto b = std::make_unique<BenchSpace>("runtime-sync-b");
    const auto start = Clock::now();
    RuntimePair pair(relay->url(), *a, *b);
    if (!wait_for([&] { return pair.b_holds_of_a() >= own; })) {
      state.SkipWithError("B did not catch up within the run's limit.");
      return;
    }
    const double run = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run);
    seconds += run;
  }
  const double rate = static_cast<double>(own) * static_cast<double>(state.iterations()) / seconds;
  state.counters["ops_per_s"] = rate;
  if (auto local = baseline_median("runtime/local_apply")) state.counters["of_local"] = rate / *local;
}

// The local rate, measured by the wall clock as the relay run is.
void BM_RuntimeCatchUpLocalApplyRate(benchmark::State& state) {
  const std::vector<replay::RemoteOp> ops = logged_ops(source().conn);
  for (auto _ : state) {
    auto space = std::make_unique<BenchSpace>("runtime-sync-local");
    const auto start = Clock::now();
    for (const auto& op : ops) {
      auto applied = replay::apply_remote_op(space->conn, space->clock, op);
      if (!applied || applied->kind != replay::OutcomeKind::Applied) {
        state.SkipWithError(applied ? "a benchmark op was not applied" : applied.error().message.c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    record_baseline("runtime/local_apply", static_cast<double>(ops.size()) / seconds);
  }
  if (auto rate = baseline_median("runtime/local_apply")) state.counters["ops_per_s"] = *rate;
}

void report_latencies(benchmark::State& state, std::vector<double> ms, const std::string& key) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
  if (key.empty()) return;
  record_baseline(key, median);
}

void BM_RuntimeBareSendRoundTrip(benchmark::State& state) {
  auto relay = relay_or_skip(state);
  if (!relay) return;
  WsLoop loop;
  auto pair = must(register_paired_account(loop, relay->url()));
  auto a = must(authed_session(loop, relay->url(), pair.a));
  auto b = must(authed_session(loop, relay->url(), pair.b));
  must(await_presence(loop, *a, pair.b.device, true));
  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kLatencySamples; ++i) {
      bool delivered = false;
      bool acked = false;
      set_handler(*b, [&](sync_proto::ServerMsg& msg) {
        if (std::holds_alternative<sync_proto::ServerMsg::Deliver>(msg.kind)) delivered = true;
      });
      set_handler(*a, [&, expect = n + 1](sync_proto::ServerMsg& msg) {
        if (auto* ack = std::get_if<sync_proto::ServerMsg::Ack>(&msg.kind); ack && ack->n == expect) acked = true;
      });
      const auto start = Clock::now();
      send(*a, sync_proto::ClientMsg{sync_proto::ClientMsg::Send{
                   ++n, pair.b.device, sync_proto::Lane::Direct, std::vector<uint8_t>(64, 0xAB)}});
      if (!loop.run_until([&] { return delivered && acked; }, kStepLimit)) {
        state.SkipWithError("A Send was not delivered and acknowledged in time.");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  report_latencies(state, ms, "runtime/bare_send_ms");
}

void BM_RuntimeIdeaReachesPeer(benchmark::State& state) {
  auto relay = relay_or_skip(state);
  if (!relay) return;
  auto a_space = std::make_unique<BenchSpace>("runtime-idea-a");
  auto b_space = std::make_unique<BenchSpace>("runtime-idea-b");
  std::vector<double> ms;
  {
    RuntimePair pair(relay->url(), *a_space, *b_space);
    auto& a = pair.runtimes[0];
    auto online = [&] {
      for (auto& runtime : pair.runtimes) {
        if (runtime->status_copy().state != "online") return false;
      }
      return true;
    };
    const int64_t seeded = [&] {
      std::lock_guard lock(a->db->mutex);
      return must(sync::engine::watermark(a->db->value, pair.a_id));
    }();
    if (!wait_for(online, std::chrono::seconds(30)) ||
        !wait_for([&] { return pair.b_holds_of_a() >= seeded; }, std::chrono::seconds(30))) {
      state.SkipWithError("The two runtimes did not come online and level.");
      return;
    }
    for (auto _ : state) {
      ms.clear();
      for (int i = 0; i < kLatencySamples; ++i) {
        int64_t wanted = 0;
        const auto start = Clock::now();
        {
          std::lock_guard db_lock(a->db->mutex);
          std::lock_guard clock_lock(a->clock->mutex);
          must(notes::capture(a->db->value, a->clock->value, "想法 " + std::to_string(i)));
          wanted = must(sync::engine::watermark(a->db->value, pair.a_id));
        }
        if (!wait_for([&] { return pair.b_holds_of_a() >= wanted; }, std::chrono::seconds(30))) {
          state.SkipWithError("A captured idea did not reach the other device in time.");
          return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
  }
  report_latencies(state, ms, "");
  if (auto bare = baseline_median("runtime/bare_send_ms")) state.counters["of_bare"] = ms[ms.size() / 2] / *bare;
}

}  // namespace

BENCHMARK(BM_RuntimeCatchUpLocalApplyRate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RuntimeCatchUpThroughRelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RuntimeBareSendRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RuntimeIdeaReachesPeer)->Unit(benchmark::kMillisecond)->Iterations(1);
