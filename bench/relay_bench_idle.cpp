// Memory per idle connection: the resident set of the quorvel-relay process
// (VmRSS in /proc/PID/status) before and after 1,000 authenticated
// connections are opened and left idle, one device of its own account on
// each.
//
// The 1,000 accounts are registered first (RegisterFirst); the program is
// then restarted on that database, so that what the registering left behind
// is not counted, and one device signs in and out once, so that what the
// first session sets up for good (the storage thread's first statements,
// say) is not counted either. Then all 1,000 connect at once, answer their
// Challenge with Auth and wait for Authed; once every one has, and the
// program has had a moment to finish what their sign-in started (their
// empty mailboxes read, say), the resident set is read again.
// bytes_per_conn is the rise over 1,000; the time is that of the 1,000
// openings. One run per repetition: freed memory that the
// allocator keeps would hide the next run's rise.
//
// The test process holds 1,000 sockets and so does the program, which
// inherits the limit: a soft open-file limit below 4,096 is raised to it (up
// to the hard limit) first; open_file_limit reports the limit in force.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relay_bench_session.h"
#include "relay_bench_setup.h"
#include "relay_bench_ws.h"

namespace {

using namespace quorvel;
using namespace quorvel::bench_support;

constexpr size_t kConnections = 1'000;
constexpr size_t kOpenFiles = 4'096;
constexpr size_t kRegisteredAtOnce = 50;
constexpr Millis kSettle{250};

struct IdleFixture {
  size_t open_file_limit = 0;
  std::unique_ptr<relay::testing::RelayProcess> relay;
  std::vector<relay::testing::TestDevice> devices;
  pid_t pid = -1;
};

Result<IdleFixture> open_idle(WsLoop& loop) {
  IdleFixture f;
  QV_ASSIGN(f.open_file_limit, raise_open_file_limit(kOpenFiles));
  if (f.open_file_limit < 2 * kConnections + 64) {
    return fail("The open-file limit " + std::to_string(f.open_file_limit) + " is too low for " +
                std::to_string(kConnections) + " connections.");
  }
  QV_ASSIGN(f.relay, start_relay(bench_settings()));
  QV_ASSIGN(f.devices, register_single_accounts(loop, f.relay->url(), kConnections, kRegisteredAtOnce));
  if (!f.relay->restart()) return fail("The quorvel-relay program did not start again on its database.");
  f.pid = f.relay->pid();
  QV_ASSIGN(auto first, authed_session(loop, f.relay->url(), f.devices.front()));
  QV_TRY(close_session(loop, *first));
  return f;
}

// Every device signed in on a connection of its own, all dialed at once.
Result<std::vector<std::unique_ptr<RelaySession>>> open_all(WsLoop& loop, const IdleFixture& f) {
  std::vector<std::unique_ptr<RelaySession>> sessions;
  sessions.reserve(f.devices.size());
  for (size_t i = 0; i < f.devices.size(); ++i) {
    QV_ASSIGN(auto session, dial_session(loop, f.relay->url()));
    sessions.push_back(std::move(session));
  }
  for (auto& session : sessions) QV_TRY(take_challenge(loop, *session));
  for (size_t i = 0; i < sessions.size(); ++i) send(*sessions[i], relay::testing::auth(f.devices[i], sessions[i]->nonce));
  for (auto& session : sessions) QV_TRY(await_kind<sync_proto::ServerMsg::Authed>(loop, *session));
  return sessions;
}

void BM_RelayIdleConnections(benchmark::State& state) {
  WsLoop loop;
  auto fixture = open_idle(loop);
  if (!fixture) {
    state.SkipWithError(fixture.error().message.c_str());
    return;
  }
  IdleFixture& f = *fixture;
  double before_kib = 0;
  double after_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto before = resident_kib(f.pid);
    state.ResumeTiming();
    auto sessions = open_all(loop, f);
    state.PauseTiming();
    (void)loop.run_until([] { return false; }, kSettle);
    auto after = resident_kib(f.pid);
    Status closed = sessions ? close_sessions(loop, *sessions) : Status(sessions.error());
    state.ResumeTiming();
    if (!before || !after || !closed) {
      state.SkipWithError(!before  ? before.error().message.c_str()
                          : !after ? after.error().message.c_str()
                                   : closed.error().message.c_str());
      break;
    }
    before_kib = *before;
    after_kib = *after;
  }
  state.counters["connections"] = static_cast<double>(kConnections);
  state.counters["rss_before_MiB"] = before_kib / 1024.0;
  state.counters["rss_after_MiB"] = after_kib / 1024.0;
  state.counters["bytes_per_conn"] = (after_kib - before_kib) * 1024.0 / static_cast<double>(kConnections);
  state.counters["open_file_limit"] = static_cast<double>(f.open_file_limit);
  f.relay->stop();
}

BENCHMARK(BM_RelayIdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
