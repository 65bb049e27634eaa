// The sync runtime of one space: the body the supervisor runs for every
// active space. It reads the space's sync configuration, keeps the engine
// slot across sessions, runs one server session at a time, reconnects with
// the back-off of reconnect_backoff.h, parks while the space has no
// configuration, and ends on its shutdown watch or a closed control queue.
//
// While it dials and signs in, and between sessions, LAN sync goes on
// through the offline pump (offline_pump.h), with a LAN hello round at
// once when none is due.
//
// What a session does once authenticated: the engine learns that the
// relay is up and which peers are online, quarantine is judged again, the
// LAN dial back-offs are forgotten and the status says "online" with no
// old error; server frames reach the router (Deliver, Ack, Nack) or the
// session's own handling (Peer, Roster, Err, DeviceAdminOk, RosterNack,
// the pairing's messages); local op-log writes are sent; every tick pings
// the server, ends a silent session, runs the engine's and the router's
// ticks and asks for the roster (roster_sched.h). Pairing (pair_flow.h),
// roster refreshes and device administration requests are checked
// (control_gates.h), sent and answered by the server, by their deadline
// or when the session ends. A space that awaits its initial sync takes it
// from an online device (boot_flow.h) and serves one to others
// (boot_serve.h).
//
// Runs on the runtime's task only; every wait ends at once on shutdown.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sync/transport/transport.h"

namespace quorvel::sync::transport {

// How run ended: stopped (shutdown watch, closed control queue), or a
// restart of the application is required (the text says why).
struct TransportExit {
  std::optional<std::string> restart_required;
};

// The run loop.
boost::asio::awaitable<TransportExit> run(Transport transport);

// The body the supervisor starts: run, then the restart text, when there
// is one, into the runtime's restart slot.
boost::asio::awaitable<void> run_body(Transport transport);

// The texts the session shows.
inline constexpr std::string_view kConnectingText = "正在连接服务器,请稍后再试";
inline constexpr std::string_view kNoAccountText = "尚未加入账户";
inline constexpr std::string_view kBadConfigText = "同步配置异常";
inline constexpr std::string_view kIdentitySwitchText = "纪元切换进行中,暂不能发起配对";
inline constexpr std::string_view kSilentServerText = "服务器长时间无响应,重连";
inline constexpr std::string_view kDiskPauseText = "初始同步因空间不足暂停中";
inline constexpr std::string_view kReconnectingText = "未连接服务器(重连中)";
inline constexpr std::string_view kAssemblyRetryText = "同步引擎装配失败(重试中)";
inline constexpr std::string_view kEngineMissingText = "引导已提交但引擎未装配(bootstrapped_at 缺席?)";
inline constexpr std::string_view kTooManyAwaitingText = "服务器长时间未确认已发送的消息,重连";

// The most envelopes awaiting the server's answer before the session ends;
// the most peers it keeps as online.
inline constexpr size_t kMaxAwaiting = 1024;
inline constexpr size_t kMaxOnlinePeers = 256;

}  // namespace quorvel::sync::transport
