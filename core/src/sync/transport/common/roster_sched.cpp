#include "sync/transport/common/roster_sched.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorvel::sync::transport::roster {
namespace {

// Without a pending request, every this many ticks one is sent.
constexpr uint32_t kTicksPerRequest = 10;

// The server's refusals of a DeviceAdmin. Any other Err (a "not_admin"
// among them) is shown in the status and the request waits for its limit.
constexpr std::array<std::string_view, 5> kAdminRefusals = {"bad_request", "unknown_device",
                                                            "internal", "auth_failed", "busy"};

}  // namespace

uint64_t RosterSched::start_request(SteadyTime now) {
  const uint64_t id = next_id++;
  fetch_id = id;
  fetch_deadline = now + fetch_ttl;
  ticks = 0;
  return id;
}

Started RosterSched::on_ui_request(SteadyTime now, Answer reply) {
  Started out;
  if (fetch_deadline && *fetch_deadline > now + waiter_wait) {
    out.id = fetch_id;
  } else {
    out = Started{true, start_request(now)};
  }
  // An earlier waiter is dropped before the new one takes its place: its
  // page sees its reply closed.
  waiter = nullptr;
  waiter = std::move(reply);
  waiter_id = out.id;
  waiter_deadline = now + waiter_wait;
  return out;
}

void RosterSched::on_ui_deadline() { settle_waiter(fail(std::string(kRosterTimeoutText))); }

Started RosterSched::on_tick(SteadyTime now) {
  if (!capable) return {};
  ++ticks;
  const bool due = fetch_deadline ? now >= *fetch_deadline : ticks >= kTicksPerRequest;
  if (!due) return {};
  return Started{true, start_request(now)};
}

std::optional<std::string> RosterSched::on_roster(const sync_proto::ServerMsg::Roster& msg,
                                                  const ApplyRoster& apply) {
  capable = true;
  std::optional<std::string> refused;
  if (msg.devices.size() > kMaxRoster) {
    refused = fmt::format("服务器发来的设备名单过长({} 台),未采用", msg.devices.size());
  } else if (!revision || msg.revision >= *revision) {
    // An equal revision is applied again: it is the server's current one.
    revision = msg.revision;
    roster = msg.devices;
    apply(*roster);
  }
  // A stale roster still answers its request: the server did reply.
  if (msg.request) {
    if (fetch_deadline && fetch_id == *msg.request) fetch_deadline.reset();
    if (waiter && waiter_id == *msg.request)
      settle_waiter(refused ? Status(fail(*refused)) : Status());
  }
  return refused;
}

void RosterSched::on_nack(uint64_t id, const std::string& text) {
  if (fetch_deadline && fetch_id == id) fetch_deadline.reset();
  if (waiter && waiter_id == id) settle_waiter(fail(text));
}

void RosterSched::settle_waiter(Status result) {
  if (!waiter) return;
  Answer answer = std::move(waiter);
  waiter = nullptr;
  waiter_deadline.reset();
  answer(std::move(result));
}

void RosterSched::end_session() {
  settle_waiter(fail(std::string(kRosterDisconnectText)));
  *this = RosterSched(fetch_ttl, waiter_wait);
}

Status roster_cap_gate(const RosterSched& sched) {
  if (sched.capable) return {};
  return fail(std::string(kNotCapableText));
}

void settle_admin(std::optional<AdminFlow>& admin, Status result) {
  if (!admin) return;
  Answer reply = std::move(admin->reply);
  admin.reset();
  if (reply) reply(std::move(result));
}

void on_admin_ok(std::optional<AdminFlow>& admin, const sync_proto::ServerMsg::DeviceAdminOk& ok) {
  if (admin && admin->target == ok.target && admin->action == ok.action) settle_admin(admin, {});
}

bool settle_admin_by_err(std::optional<AdminFlow>& admin, std::string_view code,
                         const std::string& text) {
  if (!admin) return false;
  for (std::string_view refusal : kAdminRefusals) {
    if (code == refusal) {
      settle_admin(admin, fail(text));
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::sync::transport::roster
