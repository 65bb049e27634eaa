/*
 * Decides in rounds which peers to dial and when the next round is due. A round removes finished
 * tasks, reads the stored advertisements and puts each peer through a chain of filters before it
 * spawns a task. One map remembers when a peer may be tried again, the other holds the handles by
 * which running tasks are aborted. The kick methods dial nothing themselves: they make a round due
 * now, so the owner has to watch next_round and call round.
 */
#include "sync/lan_net/dialer.h"

#include <sodium.h>

#include <algorithm>

#include "base/bug.h"
#include "sync/lan_net/backoff_jitter.h"
#include "sync/lan_net/gate_allows.h"
#include "sync/lan_net/local_subnets.h"
#include "sync/transport/common/peer_ads.h"

namespace quorvel::sync::lan_net {

DialerEnv real_dialer_env(DialSpawn spawn) {
  DialerEnv env;
  env.spawn = std::move(spawn);
  env.wall_ms = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) raise_bug("系统时钟早于 1970,拒绝取号");
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
  env.subnets = [] { return local_subnets(); };
  env.random32 = [] { return randombytes_random(); };
  return env;
}

Dialer::Dialer(std::optional<transport::AdoptSender> adopt_tx, DialerEnv env)
    : env_(std::move(env)), adopt_tx_(std::move(adopt_tx)) {}

Dialer::~Dialer() {
  // The tasks run on an executor of their own and would otherwise go on after the dialer is gone.
  for (auto& [peer, task] : inflight_) task.abort();
}

Status Dialer::round(const RoundArgs& args) {
  const Instant t = env_.now();
  // Set before the steps that can fail, so a round that returns an error still has a successor
  // planned.
  next_round_ = t + env_.round_period;
  // With nothing to dial, rounds go on only while lan_seat is set; otherwise none is due until a
  // kick.
  auto idle = [&] { next_round_ = args.lan_seat ? std::optional<Instant>(t + env_.round_period) : std::nullopt; };
  if (!adopt_tx_) {
    idle();
    return {};
  }
  std::erase_if(inflight_, [](const auto& entry) { return entry.second.finished(); });
  QV_ASSIGN(std::vector<lan::LocalSubnet> subnets, env_.subnets());
  // Waits earned on another network say nothing about this one. The first round has no earlier
  // subnets to compare with and clears nothing.
  if (seen_subnets_ && *seen_subnets_ != subnets) backoff_.clear();
  seen_subnets_ = subnets;
  const uint64_t wall = env_.wall_ms();

  Result<std::vector<std::pair<std::string, lan::LanPeerAd>>> read = [&] {
    std::lock_guard lock(args.space_db->mutex);
    return transport::read_all_peer_ads(args.space_db->value);
  }();
  if (!read) return read.error();
  if (read->empty()) {
    idle();
    return {};
  }

  for (const auto& [peer, ad] : *read) {
    // Used when a peer is no dial target at present, so that it starts without an old wait once it
    // becomes one again. A dial in flight or a pending wait keeps its record.
    auto forget = [&, &peer = peer] {
      if (auto record = backoff_.find(peer); record != backoff_.end()) backoff_.erase(record);
    };
    if (args.linked && args.linked(peer)) {
      forget();
      continue;
    }
    if (inflight_.contains(peer)) continue;
    if (args.gate && !gate_allows(*args.gate, peer)) {
      forget();
      continue;
    }
    // Bytewise order: std::string compares char_traits<char>, which compares
    // as unsigned char.
    if (args.listening && !(args.device_id < peer)) {
      forget();
      continue;
    }
    // The length check also protects the copy into the 32-byte key further down.
    if (ad.key_conflict || ad.pubkey.size() != 32) {
      forget();
      continue;
    }
    // An advertisement stamped later than the local clock counts as age 0; the bare unsigned
    // subtraction would wrap to a huge age.
    const uint64_t age = wall > ad.received_at ? wall - ad.received_at : 0;
    if (!ad.listen || ad.listen->port == 0 || age > kMaxAdAgeMs) {
      forget();
      continue;
    }
    std::vector<lan::DialCandidate> candidates = lan::dial_candidates(*ad.listen, subnets);
    if (candidates.empty()) {
      forget();
      continue;
    }
    auto record = backoff_.find(peer);
    if (record != backoff_.end() && record->second.next_attempt > t) continue;
    // The limit covers all peers together, so no later peer could start either and the loop ends.
    if (inflight_.size() >= kMaxDials) break;

    const uint64_t wait = record != backoff_.end() ? record->second.delay_secs : kFirstDelaySecs;
    const uint64_t jitter_ms = backoff_jitter_ms(wait, env_.random32);
    // The wait is booked when the dial starts, before its outcome is known. The first dial allows
    // the next after 15 s plus up to 3.75 s and stores 30; later ones store 60, 120, 240 and then
    // 300. A link coming up erases the record.
    backoff_.insert_or_assign(peer, Backoff{t + std::chrono::seconds(wait) + std::chrono::milliseconds(jitter_ms),
                                            std::min(2 * wait, kMaxDelaySecs)});
    lan::Bytes32 key{};
    std::copy(ad.pubkey.begin(), ad.pubkey.end(), key.begin());
    DialBound bound{args.account_id, args.device_id, args.space_db, args.k_acc, args.device_key, args.gate,
                    *adopt_tx_};
    inflight_.insert_or_assign(peer, env_.spawn(std::move(bound), peer, key, std::move(candidates)));
  }

  for (const auto& [peer, record] : backoff_) next_round_ = std::min(*next_round_, record.next_attempt);
  return {};
}

void Dialer::kick() { next_round_ = env_.now(); }

void Dialer::kick_all() {
  backoff_.clear();
  next_round_ = env_.now();
}

void Dialer::kick_peer(std::string_view peer) {
  if (auto record = backoff_.find(peer); record != backoff_.end()) backoff_.erase(record);
  next_round_ = env_.now();
}

void Dialer::on_link_up(std::string_view peer) {
  if (auto record = backoff_.find(peer); record != backoff_.end()) backoff_.erase(record);
}

// The entry goes together with the abort, so the task no longer counts towards kMaxDials, even if
// it has not ended yet.
void Dialer::abort_denied(const lan::NewlyDenied& denied) {
  for (auto task = inflight_.begin(); task != inflight_.end();) {
    if (denied.hits(task->first)) {
      task->second.abort();
      task = inflight_.erase(task);
    } else {
      ++task;
    }
  }
}

// Clears the timer too, so no round is due afterwards unless a kick or another round sets it.
void Dialer::retire() {
  for (auto& [peer, task] : inflight_) task.abort();
  inflight_.clear();
  backoff_.clear();
  next_round_.reset();
}

}  // namespace quorvel::sync::lan_net
