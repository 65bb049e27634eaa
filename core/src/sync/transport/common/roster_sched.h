// The device roster of one server session and its device administration
// request. RosterSched decides when a RosterReq is sent (every 10th tick,
// or for a page's refresh), ties the server's Roster and RosterNack to the
// requests, applies rosters that are not older than the last one, and
// answers a waiting page within the waiter's limit (8 s). AdminFlow is the
// DeviceAdmin request awaiting the server's receipt.
//
// Pure state: no sockets, no timers. The session sends the RosterReq these
// functions ask for and arms the deadlines they record; time is passed in.
// Not thread-safe: only the runtime's task touches a session's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync_proto/device_action.h"
#include "sync_proto/roster_entry.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync::transport {

// The same type as in time_source.h, which this header leaves out for its
// socket library.
using SteadyTime = std::chrono::steady_clock::time_point;

namespace roster {

inline constexpr std::string_view kRosterTimeoutText = "获取设备名单超时,请重试";
inline constexpr std::string_view kRosterDisconnectText = "连接断开,未能取得设备名单";
inline constexpr std::string_view kNotCapableText = "尚未确认服务器支持,暂不可用";
inline constexpr std::string_view kAdminTimeoutText = "服务器未在预期时间内回执,请稍后重试";
inline constexpr std::string_view kAdminDisconnectText = "连接断开,未能确认是否已生效";

// The most devices a roster may list; a longer one is not applied, so the
// gate's table and the status stay bounded whatever the server sends.
inline constexpr size_t kMaxRoster = 1024;

// A waiting command's one-shot answer: called at most once. Destroying it
// unanswered tells the command that no answer comes (its reply closes).
using Answer = std::function<void(Status)>;

// Applies a roster the session takes: the gate, the stored copy and the
// status field `roster`.
using ApplyRoster = std::function<void(const std::vector<sync_proto::RosterEntry>&)>;

// Whether to send a RosterReq, and its `n`.
struct Started {
  bool send = false;
  uint64_t id = 0;
  bool operator==(const Started&) const = default;
};

struct RosterSched {
  // `pending_for` becomes fetch_ttl, how long a request counts as pending
  // (10 ticks); `page_waits` becomes waiter_wait, how long a page waits and
  // the least that must be left of a pending request for the page to join
  // it (8 s).
  RosterSched(std::chrono::milliseconds pending_for, std::chrono::milliseconds page_waits)
      : fetch_ttl(pending_for), waiter_wait(page_waits) {}

  // A page's refresh: joins the pending request when more than
  // `waiter_wait` of it is left, else starts one. The reply becomes the
  // waiter until now + `waiter_wait`; a waiter already present is dropped
  // unanswered first.
  Started on_ui_request(SteadyTime now, Answer reply);
  // The waiter's deadline passed: it gets kRosterTimeoutText.
  void on_ui_deadline();
  // Every session tick: nothing until the server sent its first Roster;
  // then a request on every 10th tick without a pending one, or once the
  // pending one's deadline has passed.
  Started on_tick(SteadyTime now);
  // A Roster. Applies it through `apply` unless its revision is older than
  // the last applied one or it lists more than kMaxRoster devices; then,
  // for an answer to a request, ends that request and answers its waiter
  // (also for a roster not applied). Returns the text for the status when
  // the roster was refused for its length, else nullopt.
  std::optional<std::string> on_roster(const sync_proto::ServerMsg::Roster& msg,
                                       const ApplyRoster& apply);
  // A RosterNack: the request `id` ends; its waiter gets `text`.
  void on_nack(uint64_t id, const std::string& text);
  // Answers the waiter, when there is one, and clears it.
  void settle_waiter(Status result);
  // The session ended: a waiter gets kRosterDisconnectText, and every
  // field but the two durations starts over.
  void end_session();
  // The last applied roster.
  std::optional<std::vector<sync_proto::RosterEntry>> snapshot() const { return roster; }
  bool has_waiter() const { return static_cast<bool>(waiter); }

  std::optional<uint64_t> revision;
  std::optional<std::vector<sync_proto::RosterEntry>> roster;
  std::chrono::milliseconds fetch_ttl;
  std::chrono::milliseconds waiter_wait;
  // The last request sent; pending while fetch_deadline is set.
  uint64_t fetch_id = 0;
  std::optional<SteadyTime> fetch_deadline;
  // The page's reply and what it waits for; the deadline is set exactly
  // while the waiter is.
  uint64_t waiter_id = 0;
  Answer waiter;
  std::optional<SteadyTime> waiter_deadline;
  uint64_t next_id = 0;
  uint32_t ticks = 0;
  // Set by the session's first Roster: the server reads rosters.
  bool capable = false;

 private:
  uint64_t start_request(SteadyTime now);
};

// Success once the server has shown roster support in this session, else
// kNotCapableText.
Status roster_cap_gate(const RosterSched& sched);

// A DeviceAdmin awaiting the server's DeviceAdminOk.
struct AdminFlow {
  std::string target;
  sync_proto::DeviceAction action = sync_proto::DeviceAction::Remove;
  Answer reply;
  SteadyTime deadline{};
};

// Takes the waiting request, when there is one, and answers it.
void settle_admin(std::optional<AdminFlow>& admin, Status result);
// A DeviceAdminOk: answers the waiting request with success when it names
// the same device and action; otherwise nothing.
void on_admin_ok(std::optional<AdminFlow>& admin, const sync_proto::ServerMsg::DeviceAdminOk& ok);
// A server Err: when a request waits and `code` is one that refuses it
// ("bad_request", "unknown_device", "internal", "auth_failed", "busy"),
// answers it with `text` and returns true; otherwise false (the caller
// shows the text).
bool settle_admin_by_err(std::optional<AdminFlow>& admin, std::string_view code,
                         const std::string& text);

}  // namespace roster
}  // namespace quorvel::sync::transport
