// The initial sync of a new device through the real quorvel-relay program
// on loopback, beside its bare baseline, in one run:
//
// - BM_BootLocalMakeAndImport: make_snapshot of a space of ideas with
//   images (random bytes, as photos do not compress) and import_snapshot of
//   that file into a fresh space, on one machine with no transfer.
// - BM_BootThroughRelay: the same space on device A, a runtime of its own
//   on real time, and a fresh device B joined to the account without the
//   data; from the start of B's runtime until B's space is bootstrapped
//   (dial, sign-in, request, A's snapshot, the sealed chunks through the
//   relay, the import). of_local is its time over the local one (goal: at
//   most 2).
//
//   B runs on virtual time with the product's durations, so that its 30 s
//   tick can be stepped: the run advances B's time by one tick, waits for
//   the Ping to pass the proxy in front of the relay, pauses and steps
//   again, from B's sign-in until it is online with its engine. How late
//   each Ping goes out after its tick fell due is the time B's session
//   could not take the tick; on real time the gap between two Pings is the
//   tick plus the later one's lateness minus the earlier one's.
//   max_ping_gap_of_tick is the longest such gap over the tick (goal: at
//   most 1.1). B's boot watchdog is an hour instead of 30 s: stepped ticks
//   would otherwise fire it while A is still making the snapshot.
//
// The space is QUORVEL_BOOT_BENCH_MIB MiB (8 unless set; the goals are for
// 64). Run them together so that the share is reported:
//   QUORVEL_BOOT_BENCH_MIB=64 bench/quorvel_relay_bench --benchmark_filter=Boot
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "bench_space.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "ping_watch_proxy.h"
#include "relay_bench_baselines.h"
#include "relay_bench_runner.h"
#include "relay_bench_setup.h"
#include "spaces/data_dir.h"
#include "sync/boot/import_snapshot.h"
#include "sync/boot/make_snapshot.h"
#include "sync/boot/snapshot_file.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::bench_boot {

using bench_support::BenchSpace;
using bench_support::must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kImageBytes = 256 * 1024;
constexpr auto kRunLimit = std::chrono::seconds(300);
// Between two steps of B's tick: many ticks fall inside the sync.
constexpr auto kTickPace = std::chrono::milliseconds(20);

size_t space_mib() {
  const char* text = std::getenv("QUORVEL_BOOT_BENCH_MIB");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 8;
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const fs::path& work_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-boot-relay-" + clock::new_ulid());
  return dir;
}

// A snapshot directory of its own, as the set-up makes it.
fs::path boot_dir(const std::string& name) {
  fs::path dir = work_dir() / name / ".boot";
  must(spaces::ensure_data_dir(dir));
  return dir;
}

BenchSpace& source() {
  static BenchSpace space("boot-relay-source");
  static const bool made = [] {
    std::vector<unsigned char> bytes(kImageBytes);
    const size_t ideas = space_mib() * (1 << 20) / kImageBytes;
    for (size_t i = 0; i < ideas; ++i) {
      const std::string id = must(notes::capture(space.conn, space.clock, "想法 " + std::to_string(i)));
      randombytes_buf(bytes.data(), bytes.size());
      must(images::attach(space.conn, space.clock, id, bytes, "image/png"));
    }
    return true;
  }();
  (void)made;
  return space;
}

// A copy of the source in a file of its own, with its own device id's ops.
std::unique_ptr<BenchSpace> copy_of_source() {
  auto copy = std::make_unique<BenchSpace>("boot-relay-a");
  const std::string path = copy->path.string();
  copy->conn = db::Connection();
  fs::remove(path);
  must(source().conn.execute("VACUUM INTO ?1", path));
  copy->conn = must(db::open(path));
  copy->clock = must(clock::Clock::load(copy->conn));
  return copy;
}

double space_bytes(db::Connection& conn) {
  return static_cast<double>(*must(conn.query_int("PRAGMA page_count")) * *must(conn.query_int("PRAGMA page_size")));
}

bool bootstrapped(db::Connection& conn) {
  auto at = sync::transport::meta_get(conn, "bootstrapped_at");
  return at.ok() && at->has_value();
}

void BM_BootLocalMakeAndImport(benchmark::State& state) {
  BenchSpace& s = source();
  const fs::path dir = boot_dir("local");
  for (auto _ : state) {
    auto joiner = std::make_unique<BenchSpace>("boot-relay-local");
    const auto start = Clock::now();
    auto made = sync::boot::make_snapshot(s.path, dir);
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
    // Where a received file lies; a rename costs nothing.
    const fs::path received = dir / (std::string(sync::boot::kReceivePrefix) + clock::new_ulid() + ".sqlite3");
    fs::rename(made->path, received);
    const auto copied = Clock::now();
    auto imported = sync::boot::import_snapshot(joiner->conn, joiner->clock, received);
    const auto end = Clock::now();
    fs::remove(received);
    if (!imported) {
      state.SkipWithError(imported.error().message.c_str());
      return;
    }
    state.SetIterationTime(seconds_of(end - start));
    bench_support::record_baseline("boot/local_s", seconds_of(end - start));
    state.counters["MiB"] = static_cast<double>(made->bytes) / (1 << 20);
    state.counters["make_s"] = seconds_of(copied - start);
    state.counters["import_s"] = seconds_of(end - copied);
  }
}

uint16_t port_of(const std::string& url) {
  const size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoul(url.substr(colon + 1)));
}

void BM_BootThroughRelay(benchmark::State& state) {
  for (auto _ : state) {
    auto relay = bench_support::start_relay(bench_support::bench_settings());
    if (!relay) {
      state.SkipWithError(relay.error().message.c_str());
      return;
    }
    bench_support::PingWatchProxy proxy(port_of((*relay)->url()));
    auto a = copy_of_source();
    auto b = std::make_unique<BenchSpace>("boot-relay-b");
    const relay::testing::TestDevice da = bench_support::space_device(a->conn, relay::testing::new_ulid());
    const relay::testing::TestDevice dev_b = bench_support::space_device(b->conn, da.account);
    {
      bench_support::WsLoop loop;
      must(bench_support::register_pair_of(loop, (*relay)->url(), da, dev_b));
    }
    std::array<unsigned char, 32> k_acc{};
    randombytes_buf(k_acc.data(), k_acc.size());
    must(sync::transport::save_config(a->conn, da.account, k_acc, da.seed, (*relay)->url(), true));
    // B stores the proxy's address, so that its Pings pass where they are
    // seen; it was not the space's founder: no bootstrapped_at.
    must(sync::transport::save_config(b->conn, da.account, k_acc, dev_b.seed, proxy.url(), false));

    boost::asio::thread_pool blocking{2};
    auto time = std::make_shared<sync::transport::VirtualTime>();
    sync::transport::Timing b_timing;
    b_timing.boot_watchdog = std::chrono::hours(1);
    bench_support::Runner a_runner({sync::transport::run_body, sync::transport::TimeSource(), {}, blocking.get_executor()});
    bench_support::Runner b_runner({sync::transport::run_body, sync::transport::TimeSource(time), b_timing, blocking.get_executor()});
    auto a_rt = a_runner.activate(*a, "main", boot_dir("a"));
    if (!bench_support::wait_until_true([&] { return a_rt->status_copy().state == "online"; }, std::chrono::seconds(30))) {
      state.SkipWithError("Device A did not come online.");
      return;
    }
    const auto start = Clock::now();
    auto b_rt = b_runner.activate(*b, relay::testing::new_ulid(), boot_dir("b"));
    auto b_state = [&] { return b_rt->status_copy().state; };
    // Not while the import holds the space: the run would stop stepping
    // B's time for as long, and miss the ticks that fall due meanwhile.
    auto b_bootstrapped = [&] {
      std::unique_lock lock(b_rt->db->mutex, std::try_to_lock);
      return lock.owns_lock() && bootstrapped(b_rt->db->value);
    };
    // B's dial and sign-in wait on its time: it moves only once B is in.
    if (!bench_support::wait_until_true([&] { return b_state() == "booting"; }, std::chrono::seconds(30))) {
      state.SkipWithError("Device B did not sign in.");
      return;
    }
    std::vector<double> late_s;
    std::optional<Clock::time_point> done_at;
    const auto limit = Clock::now() + kRunLimit;
    while (!(done_at && b_state() == "online")) {
      if (Clock::now() > limit) {
        state.SkipWithError("B was not online with the imported space within the run's limit.");
        return;
      }
      const size_t seen = proxy.pings().size();
      const auto due = Clock::now();
      time->advance(sync::transport::Timing{}.tick);
      if (!bench_support::wait_until_true([&] { return proxy.pings().size() > seen; }, std::chrono::seconds(60))) {
        state.SkipWithError("B sent no Ping at its tick.");
        return;
      }
      late_s.push_back(seconds_of(proxy.pings()[seen] - due));
      const auto pause_end = Clock::now() + kTickPace;
      while (Clock::now() < pause_end) {
        if (!done_at && b_bootstrapped()) done_at = Clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    const double sync_s = seconds_of(*done_at - start);
    state.SetIterationTime(sync_s);
    const double tick_s = seconds_of(sync::transport::Timing{}.tick);
    double longest = tick_s;
    for (size_t i = 1; i < late_s.size(); ++i) longest = std::max(longest, tick_s + late_s[i] - late_s[i - 1]);
    state.counters["MiB"] = space_bytes(source().conn) / (1 << 20);
    state.counters["MiB_per_s"] = state.counters["MiB"] / sync_s;
    state.counters["pings"] = static_cast<double>(late_s.size());
    state.counters["latest_ping_ms"] = 1000 * *std::max_element(late_s.begin(), late_s.end());
    state.counters["max_ping_gap_of_tick"] = longest / tick_s;
    if (auto local = bench_support::baseline_median("boot/local_s")) state.counters["of_local"] = sync_s / *local;
  }
}

}  // namespace quorvel::bench_boot

BENCHMARK(quorvel::bench_boot::BM_BootLocalMakeAndImport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(quorvel::bench_boot::BM_BootThroughRelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
