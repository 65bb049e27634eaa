/*
 * Puts requests into the runtime's queue without waiting, and builds that queue.
 */
#include "sync/transport/common/control.h"

namespace quorvel::sync::transport {

ControlSend ControlSender::try_send(Control request) const {
  if (!is_open()) return ControlSend::Closed;
  if (channel_->try_send(boost::system::error_code(), std::move(request))) return ControlSend::Queued;
  // A refusal means no room or a queue closed since the first check; asking again tells which.
  return is_open() ? ControlSend::Full : ControlSend::Closed;
}

ControlQueue make_control_queue(const boost::asio::any_io_executor& executor) {
  auto channel = std::make_shared<ControlChannel>(executor, CONTROL_CAPACITY);
  return ControlQueue{ControlSender(channel), ControlReceiver(channel)};
}

}  // namespace quorvel::sync::transport
