// Opening a server session: the WebSocket to the relay and account server,
// the challenge and the signed Auth, with their time limits and the texts
// the user sees for each way they fail.
//
// Every wait is bounded twice: each step by its own limit (the dial, each
// awaited frame) and the whole attempt by Timing::connect_overall counted
// from the dial, so a server that trickles frames cannot hold the attempt
// open. A set shutdown watch ends any wait at once.
//
// Runs on the runtime's task; keeps no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/timing.h"
#include "sync/transport/session/ws_client.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync::transport {

inline constexpr std::string_view kRecvTimeoutText = "等服务器响应超时";
inline constexpr std::string_view kClosedByServerText = "连接被服务器关闭";
inline constexpr std::string_view kUndecodableText = "服务器帧无法解码(两端版本不一致?)";
// The Auth's one capability.
inline constexpr std::string_view kRosterCapability = "device_roster_v1";
inline constexpr std::string_view kServerTakesNothingText = "服务器长时间不接收消息,重连";
// Text of a wait ended by the runtime's shutdown watch (never shown: the
// runtime ends).
inline constexpr std::string_view kShutdownText = "同步已停止";

// What the runtime's connections are made with.
struct ServerDial {
  boost::asio::any_io_executor executor;
  TimeSource time;
  Timing timing;
  WsOptions ws;
};

struct AuthedSocket {
  std::unique_ptr<WsClient> ws;
  std::vector<uint8_t> nonce;  // the Challenge's, whatever its length
};

// Encodes `msg` and queues it: nothing, or "发送失败:{}".
Status send_client(WsClient& ws, const sync_proto::ClientMsg& msg);

// Between two steps of a session: when kWsSendQueue messages or more wait
// to be written, waits until half as many do, so that a burst of sends
// holds the session back instead of overflowing the queue. Nothing, or
// kServerTakesNothingText when the server takes too little for `limit`. A
// connection that failed and a shutdown give nothing: the next item and
// the next event tell.
boost::asio::awaitable<Status> wait_send_room(WsClient& ws, const TimeSource& time, std::chrono::milliseconds limit,
                                              ShutdownWatch& shutdown);

// The next server message within `limit`, or the failure text. Frames
// that are no binary message are passed over, each with a fresh limit;
// never later than `cap`.
boost::asio::awaitable<Result<sync_proto::ServerMsg>> recv_server(WsClient& ws, const TimeSource& time,
                                                                 std::chrono::milliseconds limit, SteadyTime cap,
                                                                 ShutdownWatch& shutdown);

// Dial, Challenge, Auth (signed with the configuration's device key),
// Authed.
boost::asio::awaitable<Result<AuthedSocket>> connect_and_auth(const ServerDial& dial, std::string endpoint,
                                                              const SyncConfig& cfg, ShutdownWatch& shutdown);

// The Auth answering `nonce` for `cfg`.
sync_proto::ClientMsg auth_msg(const SyncConfig& cfg, const std::vector<uint8_t>& nonce);

}  // namespace quorvel::sync::transport
