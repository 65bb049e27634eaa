// The outbound half of LAN sync for one space: on its round timer and when
// kicked, a dial round looks at the peers' stored advertisements and starts
// a dial task for each peer that has no live link, no dial in flight, no
// back-off pending, and advertised addresses inside this machine's subnets.
// Per-peer back-off: 15 s doubling to 300 s, plus a random 0 to 25 % of
// the wait (backoff_jitter.h); at most 4 dials at a time; every back-off is forgotten when
// the machine's subnets change; of two devices that both listen only the one
// with the smaller id dials.
//
// The dialer never touches a socket: DialerEnv::spawn starts the dial task
// (lan_net/dial_task.h for the real one) and its clocks, the subnets and the
// random source come from the environment, so a test drives rounds on
// virtual time.
//
// Thread safety: owned and used by one space runtime task; no lock of its
// own. A round holds the database lock only while it reads the stored
// advertisements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "spaces/shared_handle.h"
#include "sync/lan/roster_gate.h"
#include "sync/lan/subnets.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/lan_net/task_handle.h"
#include "sync/transport/common/adopted_link.h"

namespace quorvel::sync::lan_net {

inline constexpr uint64_t kFirstDelaySecs = 15;
inline constexpr uint64_t kMaxDelaySecs = 300;
inline constexpr size_t kMaxDials = 4;
inline constexpr uint64_t kMaxAdAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::chrono::seconds kRoundPeriod{15};

// What a dial task carries of its runtime.
struct DialBound {
  std::string account_id;
  std::string device_id;
  spaces::SharedConnection space_db;
  lan::Bytes32 k_acc{};
  lan::Bytes32 device_key{};
  std::shared_ptr<lan::SharedRosterGate> gate;
  transport::AdoptSender adopt_tx;
};

using DialSpawn = std::function<TaskHandle(DialBound bound, std::string peer, lan::Bytes32 peer_key,
                                           std::vector<lan::DialCandidate> candidates)>;

struct DialerEnv {
  DialSpawn spawn;
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Milliseconds since 1970 UTC; a clock before 1970 is a bug.
  std::function<uint64_t()> wall_ms;
  std::function<Result<std::vector<lan::LocalSubnet>>()> subnets;
  // Uniform 32-bit numbers of a secure source (the back-off's jitter).
  std::function<uint32_t()> random32;
  // From one round to the next (the runtime's Timing::dial_round).
  std::chrono::milliseconds round_period = kRoundPeriod;
};
// The environment of the application (real clocks, interfaces, random
// source) with `spawn`.
DialerEnv real_dialer_env(DialSpawn spawn);

struct Backoff {
  Instant next_attempt;
  uint64_t delay_secs = kFirstDelaySecs;
};

// What one round needs of the runtime.
struct RoundArgs {
  std::string account_id;
  std::string device_id;
  lan::Bytes32 k_acc{};
  lan::Bytes32 device_key{};
  spaces::SharedConnection space_db;
  std::shared_ptr<lan::SharedRosterGate> gate;
  bool listening = false;
  bool lan_seat = false;
  std::function<bool(std::string_view)> linked;
};

class Dialer {
 public:
  Dialer(std::optional<transport::AdoptSender> adopt_tx, DialerEnv env);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  Status round(const RoundArgs& args);
  void kick();
  void kick_all();
  void kick_peer(std::string_view peer);
  void on_link_up(std::string_view peer);
  void abort_denied(const lan::NewlyDenied& denied);
  void retire();

  std::optional<Instant> next_round() const { return next_round_; }
  const std::map<std::string, Backoff, std::less<>>& backoff() const { return backoff_; }
  const std::map<std::string, TaskHandle, std::less<>>& inflight() const { return inflight_; }

 private:
  DialerEnv env_;
  std::optional<transport::AdoptSender> adopt_tx_;
  std::optional<std::vector<lan::LocalSubnet>> seen_subnets_;
  std::optional<Instant> next_round_;
  std::map<std::string, Backoff, std::less<>> backoff_;
  std::map<std::string, TaskHandle, std::less<>> inflight_;
};

}  // namespace quorvel::sync::lan_net
