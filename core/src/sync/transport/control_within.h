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
#include "sync/transport/control.h"
#include "sync/transport/time_source.h"

namespace quorvel::sync::transport {

inline constexpr std::string_view kNoRuntimeText = "同步任务未运行";
inline constexpr std::string_view kPairAbandonedText = "配对请求被放弃(连接中断?)";
inline constexpr std::string_view kPairStartTimeoutText = "发起配对超时(网络不通?)";
// The account is stored, but the runtime did not take the notice in time.
inline constexpr std::string_view kNoticeLateText =
    "账户已保存,但同步任务暂未响应:它恢复响应后,或重启青札后,开始按新账户同步";

// Queues `request`, waiting for room until `deadline`: Queued, Closed, or
// Full when the deadline came first.
boost::asio::awaitable<ControlSend> send_control_by(const ControlSender& sender, Control request, TimeSource time,
                                                    SteadyTime deadline);

// The pair-start request and its answer, both within `limit` counted from
// the call: the pairing code, the runtime's refusal, or the texts above.
boost::asio::awaitable<Result<std::string>> ask_pair_code(const ControlSender& sender, TimeSource time,
                                                          std::chrono::milliseconds limit);

// The configuration-changed notice, waiting for room at most `limit`; a
// closed queue is no error (no runtime to tell), a full one kNoticeLateText.
boost::asio::awaitable<Status> tell_config_changed(const ControlSender& sender, TimeSource time,
                                                   std::chrono::milliseconds limit);

}  // namespace quorvel::sync::transport
