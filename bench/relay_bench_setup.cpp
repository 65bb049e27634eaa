/*
 * Starts the relay with benchmark settings, registers devices over short-lived sessions, and reads
 * CPU time, memory and limits from the kernel. Registration needs the URL of a running relay; it
 * walks the protocol message by message and closes its sessions before it returns. A failed step
 * returns early, and the sessions' destructors then close the connections. The CPU figures are
 * running totals, so the cost of a stretch of work is the difference of two readings.
 */
#include "relay_bench_setup.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay_bench_session.h"

namespace quorvel::bench_support {

namespace {

using relay::testing::TestDevice;
using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

// Longer than any run: a benchmark's devices send nothing (not even a
// Ping) while another part of the run is measured.
constexpr uint64_t kIdleCloseMs = 3'600'000;
constexpr uint64_t kSessionsPerWindow = 1'000'000;

}  // namespace

nlohmann::json bench_settings(const nlohmann::json& extra) {
  nlohmann::json settings = {
      {"sessions_per_window", kSessionsPerWindow},
      {"idle_close_ms", kIdleCloseMs},
  };
  // Keys in `extra` win: {"idle_close_ms": 5000} turns the hour into five seconds. A nested object
  // replaces the old value whole, and an argument that is no JSON object makes update throw.
  settings.update(extra);
  return settings;
}

Result<std::unique_ptr<relay::testing::RelayProcess>> start_relay(const nlohmann::json& settings,
                                                                  const std::vector<std::string>& database_args) {
  relay::testing::RelayOptions options;
  options.settings = settings;
  options.database_args = database_args;
  auto relay = relay::testing::RelayProcess::start(options);
  // The database arguments stay out of the sentence: a connection string
  // may hold a password.
  if (!relay) return fail("The quorvel-relay program did not start with the settings " + settings.dump() + ".");
  return relay;
}

Result<PairedAccount> register_paired_account(WsLoop& loop, const std::string& url) {
  PairedAccount pair;
  pair.a = relay::testing::make_device(relay::testing::new_ulid());
  pair.b = relay::testing::make_device(pair.a.account);
  QV_TRY(register_pair_of(loop, url, pair.a, pair.b));
  return pair;
}

Status register_pair_of(WsLoop& loop, const std::string& url, const TestDevice& first, const TestDevice& second) {
  QV_ASSIGN(auto a, open_session(loop, url));
  send(*a, relay::testing::register_first(first, a->nonce));
  QV_TRY(await_kind<ServerMsg::Authed>(loop, *a));
  send(*a, ClientMsg{ClientMsg::PairOpen{}});
  QV_ASSIGN(auto slot, await_kind<ServerMsg::PairSlot>(loop, *a));

  // This session takes its Challenge but sends no Auth: `second` is not registered yet and becomes
  // known through register_device on the first session.
  QV_ASSIGN(auto b, open_session(loop, url));
  send(*b, ClientMsg{ClientMsg::PairJoin{slot.slot}});
  QV_TRY(await_kind<ServerMsg::PairPeer>(loop, *a));
  send(*a, relay::testing::register_device(first, second));
  QV_ASSIGN(auto registered, await_kind<ServerMsg::Registered>(loop, *a));
  if (registered.device != second.device) return fail("The relay registered another device than asked.");

  QV_TRY(close_session(loop, *b));
  QV_TRY(close_session(loop, *a));
  return {};
}

Result<std::vector<TestDevice>> register_single_accounts(WsLoop& loop, const std::string& url, size_t count,
                                                         size_t in_parallel) {
  std::vector<TestDevice> devices;
  devices.reserve(count);
  while (devices.size() < count) {
    // Ten accounts, four at a time, make batches of 4, 4 and 2. `in_parallel` has to be at least
    // 1, or no batch would add a device.
    const size_t batch = std::min(in_parallel, count - devices.size());
    std::vector<TestDevice> fresh;
    std::vector<std::unique_ptr<RelaySession>> sessions;
    for (size_t i = 0; i < batch; ++i) {
      fresh.push_back(relay::testing::make_device(relay::testing::new_ulid()));
      QV_ASSIGN(auto session, dial_session(loop, url));
      sessions.push_back(std::move(session));
    }
    // Every session of the batch moves on while the loop waits for one.
    for (auto& session : sessions) QV_TRY(take_challenge(loop, *session));
    for (size_t i = 0; i < batch; ++i) send(*sessions[i], relay::testing::register_first(fresh[i], sessions[i]->nonce));
    for (auto& session : sessions) QV_TRY(await_kind<ServerMsg::Authed>(loop, *session));
    QV_TRY(close_sessions(loop, sessions));
    devices.insert(devices.end(), fresh.begin(), fresh.end());
  }
  return devices;
}

void keep_large_blocks_in_heap() {
  // Past the largest message (4 MiB) and more than a window of them.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Setting either threshold stops glibc from adjusting them, so without this line the trim limit
  // would stay at its small default and freed memory at the top of the heap would go back to the
  // kernel, to be faulted in again.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

Result<double> process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may itself hold spaces and parentheses, so the last ')' is its end: in `7 (a)
  // b) S 1` the first one would shift the fields. A process that is gone leaves `stat` empty and
  // ends in the Error.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return fail("The CPU time of process " + std::to_string(pid) + " could not be read.");
  }
  // After the command name: state, then fields 4 to 13, then utime and
  // stime (fields 14 and 15 of proc(5)).
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  double user_ticks = 0;
  double system_ticks = 0;
  rest >> user_ticks >> system_ticks;
  // At 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds.
  return (user_ticks + system_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

Result<double> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For `VmRSS:   5120 kB` the label's six characters are cut, and stod skips the blanks and
    // stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return fail("The resident set of process " + std::to_string(pid) + " could not be read.");
}

Result<size_t> raise_open_file_limit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(std::string("The open-file limit could not be read (") + std::strerror(errno) + ").");
  }
  if (limit.rlim_cur >= wanted) return static_cast<size_t>(limit.rlim_cur);
  // With a soft limit of 1024, a hard one of 4096 and 65536 wanted, this gives 4096 and still
  // succeeds, so the caller has to compare the result with what it needs.
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(std::string("The open-file limit could not be raised (") + std::strerror(errno) + ").");
  }
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace quorvel::bench_support
