// The hub's periodic sweep: connections silent for longer than idle_close
// are closed, as are those that have not signed in within anonymous_life;
// pairing slots past their time end, and mail older than mail_max_age
// leaves the mailboxes.
#include <algorithm>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

constexpr Millis kLongestPurgeGap{60'000};

void close_idle(HubState& s, SteadyTime now) {
  std::vector<ConnId> idle, anonymous;
  for (const auto& [id, conn] : s.conns) {
    if (now - conn.last_heard >= s.settings.idle_close) idle.push_back(id);
    else if (!conn.authed && now - conn.opened >= s.settings.anonymous_life) anonymous.push_back(id);
  }
  for (ConnId id : idle) s.links.close(id, CloseCode::GoingAway);
  for (ConnId id : anonymous) s.links.close(id, CloseCode::Policy);
}

// Counts of refused PairJoins whose window has ended start again from
// nothing.
void forget_old_join_failures(HubState& s, SteadyTime now) {
  std::erase_if(s.join_failures, [&](const auto& entry) {
    return now - entry.second.since >= s.settings.pair_join_address_window;
  });
}

// Purges at least every minute, and often enough that no mail outlives its
// age by more than a quarter of it.
void purge_old_mail(HubState& s, SteadyTime now) {
  Millis gap = std::min(kLongestPurgeGap, s.settings.mail_max_age / 4);
  if (now - s.last_purge < gap) return;
  s.last_purge = now;
  int64_t cutoff = wall_ms() - s.settings.mail_max_age.count();
  boost::asio::post(s.storage, [&s, cutoff] {
    auto purged = s.store.purge_mail_before(cutoff);
    if (!purged.ok())
      std::fprintf(stderr, "quorvel-relay: purging old mail failed: %s\n", purged.error().message.c_str());
  });
}

// Session counts of devices that have not signed in for a whole window
// are of no more use.
void forget_old_session_starts(HubState& s, SteadyTime now) {
  for (auto it = s.session_starts.begin(); it != s.session_starts.end();) {
    const auto& starts = it->second;
    if (starts.empty() || now - starts.back() >= s.settings.session_rate_window) it = s.session_starts.erase(it);
    else ++it;
  }
}

}  // namespace

void schedule_sweep(HubState& s) {
  if (s.stopped) return;
  // A node's heartbeat goes with the sweep, so the sweep runs at least as
  // often as the node must beat.
  Millis every = s.node ? std::min(s.settings.sweep_interval, s.settings.node_beat) : s.settings.sweep_interval;
  s.sweep_timer.expires_after(every);
  s.sweep_timer.async_wait([&s](const boost::system::error_code& ec) {
    if (ec || s.stopped) return;
    auto now = std::chrono::steady_clock::now();
    close_idle(s, now);
    expire_slots(s, now);
    purge_old_mail(s, now);
    forget_old_session_starts(s, now);
    forget_old_join_failures(s, now);
    if (s.node) sweep_nodes(s, now);
    schedule_sweep(s);
  });
}

}  // namespace quorvel::relay
