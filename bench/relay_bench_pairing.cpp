// Creating an account and pairing a device through the real quorvel-relay
// program on loopback, each beside its bare baseline, in one run:
//
// - BM_PairBarePingRoundTrips / BM_PairCodeToDone: as many Ping/Pong round
//   trips in a row on one signed-in connection as a pairing has messages,
//   against a device joining by code with sync::transport::account::
//   pair_join while the opener's space runtime holds the slot: from the
//   code typed until the opener's runtime reports "done" (code_to_done_ms;
//   of_bare is its share of the round trips; also when it reported
//   "joined" and "registering"), and until pair_join returned
//   with the account stored, after its check sign-in with the new key
//   (stored_ms, the iteration's time).
// - BM_AccountBareAuthRoundTrip / BM_AccountCreate: Auth to Authed on a
//   connection whose Challenge came (dial_ms: the dial up to the
//   Challenge), against create_account_as on a fresh space, from the call
//   until the account is stored (of_auth).
//
// Medians over the iterations. Run them together so that the shares are
// reported:
//   bench/quorvel_relay_bench --benchmark_filter='Pair|Account'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_space.h"
#include "relay_bench_baselines.h"
#include "relay_bench_runner.h"
#include "relay_bench_session.h"
#include "relay_bench_setup.h"
#include "sync/transport/pairing/account/create_account.h"
#include "sync/transport/pairing/account/pair_join.h"
#include "sync/transport/session/control_within.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/shutdown_watch.h"

namespace quorvel::bench_pairing {

using bench_support::BenchSpace;
using bench_support::must;
using Clock = std::chrono::steady_clock;
using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

// The messages of a pairing from the code on, in the order they depend on
// each other: the joiner's PairJoin (the opener hears PairPeer), the
// opener's Pake, the joiner's Pake and Confirm, the opener's Confirm and
// Grant, the joiner's Enroll, the opener's RegisterDevice (answered by
// Registered) and Done.
constexpr int kPairingMessages = 9;
constexpr int kSamples = 20;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

nlohmann::json pairing_settings() {
  // Every iteration adds a device to the one account.
  return bench_support::bench_settings({{"seat_limit", 10'000}});
}

// Runs `task` on `io` (which another thread runs) and waits for its value.
template <class T>
T finish(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Wrapped: a spawned coroutine's value must be default-constructible.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future).get();
}

spaces::SharedConnection shared(BenchSpace& space) {
  return std::make_shared<spaces::Locked<db::Connection>>(std::move(space.conn));
}

sync::transport::ServerDial dial_on(bench_support::Runner& runner) {
  return sync::transport::ServerDial{runner.io.get_executor(), sync::transport::TimeSource(),
                                     sync::transport::Timing{}, {}};
}

std::unique_ptr<relay::testing::RelayProcess> relay_or_skip(benchmark::State& state) {
  auto relay = bench_support::start_relay(pairing_settings());
  if (!relay) {
    state.SkipWithError(relay.error().message.c_str());
    return nullptr;
  }
  return std::move(*relay);
}

void BM_PairBarePingRoundTrips(benchmark::State& state) {
  auto relay = relay_or_skip(state);
  if (!relay) return;
  bench_support::WsLoop loop;
  auto device = must(bench_support::register_single_accounts(loop, relay->url(), 1, 1)).front();
  auto session = must(bench_support::authed_session(loop, relay->url(), device));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kPairingMessages; ++i) {
      bench_support::send(*session, ClientMsg{ClientMsg::Ping{}});
      if (!bench_support::await_kind<ServerMsg::Pong>(loop, *session)) {
        state.SkipWithError("The relay did not answer a Ping.");
        return;
      }
    }
    const double ms = ms_of(Clock::now() - start);
    state.SetIterationTime(ms / 1000);
    bench_support::record_baseline("pair/bare_pings_ms", ms);
  }
  state.counters["round_trips"] = kPairingMessages;
  if (auto ms = bench_support::baseline_median("pair/bare_pings_ms")) state.counters["median_ms"] = *ms;
}

void BM_PairCodeToDone(benchmark::State& state) {
  auto relay = relay_or_skip(state);
  if (!relay) return;
  bench_support::Runner runner({sync::transport::run_body, sync::transport::TimeSource(), {}});
  auto a_space = std::make_unique<BenchSpace>("pair-opener");
  sync::transport::EventQueue a_events = sync::transport::make_event_queue();
  auto a = runner.activate(*a_space, "main", a_space->path.parent_path() / ".boot", a_events.sender);
  sync::transport::ShutdownWatch never;
  // The opener founds the account and signs in.
  must(finish(runner.io, sync::transport::account::create_account_as(dial_on(runner), a->db, relay->url(), never)));
  must(finish(runner.io, sync::transport::tell_config_changed(a->control, sync::transport::TimeSource(),
                                                              std::chrono::seconds(30))));
  if (!bench_support::wait_until_true([&] { return a->status_copy().state == "online"; }, std::chrono::seconds(30))) {
    state.SkipWithError("The opener did not come online.");
    return;
  }
  std::vector<double> to_joined;
  std::vector<double> to_registering;
  std::vector<double> to_done;
  std::vector<double> stored;
  for (auto _ : state) {
    auto b_space = std::make_unique<BenchSpace>("pair-joiner");
    spaces::SharedConnection b = shared(*b_space);
    const std::string code = must(finish(
        runner.io, sync::transport::ask_pair_code(a->control, sync::transport::TimeSource(), std::chrono::seconds(30))));
    while (a_events.receiver.try_next()) {
    }
    const auto start = Clock::now();
    std::future<Status> joined = boost::asio::co_spawn(
        runner.io,
        sync::transport::account::pair_join(dial_on(runner), b, relay->url(), code,
                                             [](const std::string&) { return std::optional<std::string>(); }, never),
        boost::asio::use_future);
    // When the opener reported each phase.
    std::map<std::string, Clock::time_point> phases;
    auto take_phases = [&] {
      while (auto event = a_events.receiver.try_next()) {
        auto* pair = std::get_if<sync::transport::SyncEvent::Pair>(&event->kind);
        if (pair != nullptr) phases.emplace(pair->phase, Clock::now());
      }
    };
    while (!phases.count("done") && joined.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
      take_phases();
    }
    const Status result = joined.get();
    const auto end = Clock::now();
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    // The opener's "done" may be taken only after the join returned.
    while (!phases.count("done")) {
      take_phases();
      if (Clock::now() - end > std::chrono::seconds(10)) {
        state.SkipWithError("The opener reported no \"done\".");
        return;
      }
    }
    if (!phases.count("joined") || !phases.count("registering")) {
      state.SkipWithError("The opener did not report every phase.");
      return;
    }
    to_joined.push_back(ms_of(phases["joined"] - start));
    to_registering.push_back(ms_of(phases["registering"] - start));
    to_done.push_back(ms_of(phases["done"] - start));
    stored.push_back(ms_of(end - start));
    state.SetIterationTime(stored.back() / 1000);
  }
  state.counters["code_to_joined_ms"] = median(to_joined);
  state.counters["code_to_registering_ms"] = median(to_registering);
  state.counters["code_to_done_ms"] = median(to_done);
  state.counters["stored_ms"] = median(stored);
  if (auto bare = bench_support::baseline_median("pair/bare_pings_ms")) {
    state.counters["of_bare"] = median(to_done) / *bare;
    state.counters["stored_of_bare"] = median(stored) / *bare;
  }
}

void BM_AccountBareAuthRoundTrip(benchmark::State& state) {
  auto relay = relay_or_skip(state);
  if (!relay) return;
  bench_support::WsLoop loop;
  auto device = must(bench_support::register_single_accounts(loop, relay->url(), 1, 1)).front();
  std::vector<double> dial_ms;
  for (auto _ : state) {
    const auto dialled = Clock::now();
    auto session = must(bench_support::open_session(loop, relay->url()));
    const auto start = Clock::now();
    dial_ms.push_back(ms_of(start - dialled));
    bench_support::send(*session, relay::testing::auth(device, session->nonce));
    if (!bench_support::await_kind<ServerMsg::Authed>(loop, *session)) {
      state.SkipWithError("The relay did not sign the device in.");
      return;
    }
    const double ms = ms_of(Clock::now() - start);
    state.SetIterationTime(ms / 1000);
    bench_support::record_baseline("account/auth_ms", ms);
    must(bench_support::close_session(loop, *session));
  }
  if (auto ms = bench_support::baseline_median("account/auth_ms")) state.counters["median_ms"] = *ms;
  // A new connection up to its Challenge, which account creation and a
  // join (twice) also wait for.
  state.counters["dial_ms"] = median(dial_ms);
}

void BM_AccountCreate(benchmark::State& state) {
  auto relay = relay_or_skip(state);
  if (!relay) return;
  bench_support::Runner runner({sync::transport::run_body, sync::transport::TimeSource(), {}});
  sync::transport::ShutdownWatch never;
  std::vector<double> ms;
  for (auto _ : state) {
    auto space = std::make_unique<BenchSpace>("account-create");
    spaces::SharedConnection conn = shared(*space);
    const auto start = Clock::now();
    Result<std::string> created =
        finish(runner.io, sync::transport::account::create_account_as(dial_on(runner), conn, relay->url(), never));
    ms.push_back(ms_of(Clock::now() - start));
    if (!created) {
      state.SkipWithError(created.error().message.c_str());
      return;
    }
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["median_ms"] = median(ms);
  if (auto auth = bench_support::baseline_median("account/auth_ms")) state.counters["of_auth"] = median(ms) / *auth;
}

}  // namespace quorvel::bench_pairing

BENCHMARK(quorvel::bench_pairing::BM_PairBarePingRoundTrips)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(quorvel::bench_pairing::kSamples);
BENCHMARK(quorvel::bench_pairing::BM_PairCodeToDone)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(quorvel::bench_pairing::kSamples);
BENCHMARK(quorvel::bench_pairing::BM_AccountBareAuthRoundTrip)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(quorvel::bench_pairing::kSamples);
BENCHMARK(quorvel::bench_pairing::BM_AccountCreate)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(quorvel::bench_pairing::kSamples);
