// The commands' waits on a runtime's control queue, each bounded: a runtime
// that stopped taking requests keeps no command (and no lock a command
// holds) waiting for ever. Each wait ends at its deadline by cancelling the
// queue operation; the request is then dropped with its reply.
//
// Callable from any executor: each call runs on a strand of its own, where
// its deadline's timer and the cancelled operation meet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::transport {

inline constexpr std::string_view kNoRuntimeText = "同步任务未运行";
inline constexpr std::string_view kPairAbandonedText = "配对请求被放弃(连接中断?)";
inline constexpr std::string_view kPairStartTimeoutText = "发起配对超时(网络不通?)";
// The account is stored, but the runtime did not take the notice in time.
inline constexpr std::string_view kNoticeLateText =
    "账户已保存,但同步任务暂未响应:它恢复响应后,或重启青札后,开始按新账户同步";

inline constexpr std::string_view kAdminUnconfirmedText = "连接断开,未能确认是否已生效";
inline constexpr std::string_view kAdminTimeoutText = "服务器未在预期时间内回执,请稍后重试";
inline constexpr std::string_view kRosterDroppedText = "连接断开,未能取得设备名单";
inline constexpr std::string_view kRosterTimeoutText = "获取设备名单超时,请重试";

// Queues `request`, waiting for room until `deadline`: Queued, Closed, or
// Full when the deadline came first.
boost::asio::awaitable<ControlSend> send_control_by(const ControlSender& sender, Control request, TimeSource time,
                                                    SteadyTime deadline);

// The pair-start request and its answer, both within `limit` counted from
// the call: the pairing code, the runtime's refusal, or the texts above.
boost::asio::awaitable<Result<std::string>> ask_pair_code(const ControlSender& sender, TimeSource time,
                                                          std::chrono::milliseconds limit);

// A device administration request and its receipt, both within `limit`
// counted from the call: done, the runtime's refusal, or the texts above.
boost::asio::awaitable<Status> ask_device_admin(const ControlSender& sender, std::string target,
                                                sync_proto::DeviceAction action, TimeSource time,
                                                std::chrono::milliseconds limit);

// A roster refresh and its answer, within `limit` counted from the call.
boost::asio::awaitable<Status> ask_roster_refresh(const ControlSender& sender, TimeSource time,
                                                  std::chrono::milliseconds limit);

// The configuration-changed notice, waiting for room at most `limit`; a
// closed queue is no error (no runtime to tell), a full one kNoticeLateText.
boost::asio::awaitable<Status> tell_config_changed(const ControlSender& sender, TimeSource time,
                                                   std::chrono::milliseconds limit);

}  // namespace quorvel::sync::transport
