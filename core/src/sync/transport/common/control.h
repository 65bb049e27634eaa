// The requests from the commands to a space's sync runtime, and the bounded
// queue (capacity 8) that carries them. Every request but ConfigChanged
// carries a one-shot Reply that the command awaits; a reply dropped
// unanswered reaches the command as a closed reply channel.
//
// The queue has one sending end (in the space's ActiveRuntime) and one
// receiving end (in the runtime's Transport); dropping either end closes
// the queue for both: sends then fail, and the runtime's receive completes
// with an error (its session ends with Stop). Requests still queued when it
// closes are dropped with their replies.
//
// Thread safety: every end may be used from any thread; waits never block a
// thread (asynchronous channels). Replies are moved into their request and
// answered once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "sync_proto/device_action.h"

namespace quorvel::sync::transport {

inline constexpr size_t CONTROL_CAPACITY = 8;

template <class T>
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Result<T>>)>;

// The runtime's end of a one-shot reply.
template <class T>
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplyChannel<T>> channel) : channel_(std::move(channel)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  // Unanswered: the command sees its reply channel closed.
  ~Reply() { drop(); }

  // Answers the command (dropped when it no longer waits): whether the
  // answer reached it. A command that gives up closes its end first.
  bool send(Result<T> answer) && {
    if (!channel_) return false;
    const bool delivered =
        channel_->try_send(boost::system::error_code(), std::optional<Result<T>>(std::move(answer)));
    channel_.reset();
    return delivered;
  }

 private:
  void drop() {
    if (channel_) channel_->close();
    channel_.reset();
  }

  std::shared_ptr<ReplyChannel<T>> channel_;
};

// The command's end of a one-shot reply: async_receive completes with the
// answer, or with an error and nullopt when the reply was dropped unanswered.
template <class T>
using ReplyWait = std::shared_ptr<ReplyChannel<T>>;

template <class T>
struct ReplyPair {
  Reply<T> reply;
  ReplyWait<T> wait;
};

template <class T>
ReplyPair<T> make_reply(const boost::asio::any_io_executor& executor) {
  auto channel = std::make_shared<ReplyChannel<T>>(executor, 1);
  return ReplyPair<T>{Reply<T>(channel), channel};
}

// One request, in this variant order.
struct Control {
  // The space's sync configuration changed: read it again.
  struct ConfigChanged {};
  // Start a pairing: the reply is the pairing code.
  struct PairStart {
    Reply<std::string> reply;
  };
  // Remove a device or change its admin right.
  struct DeviceAdmin {
    std::string target;  // device id
    sync_proto::DeviceAction action = sync_proto::DeviceAction::Remove;
    Reply<void> reply;
  };
  // Fetch the device roster again (it reaches the pages through the status).
  struct RosterRefresh {
    Reply<void> reply;
  };

  std::variant<ConfigChanged, PairStart, DeviceAdmin, RosterRefresh> kind;
};

using ControlChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Control)>;

// Queued rather than "Sent": the router's Sent (relay_session.h) is a type
// that sources using both would shadow.
enum class ControlSend { Queued, Full, Closed };

// The commands' end of the queue. A sender of no queue (default-made) finds
// it closed.
class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<ControlChannel> channel) : channel_(std::move(channel)) {}
  ControlSender(ControlSender&&) noexcept = default;
  ControlSender& operator=(ControlSender&&) = delete;
  ControlSender(const ControlSender&) = delete;
  ControlSender& operator=(const ControlSender&) = delete;
  ~ControlSender() { close(); }

  // Queues the request without waiting; a refused request is dropped with
  // its reply.
  ControlSend try_send(Control request) const;
  // Waits for room; completes with an error once the queue is closed.
  template <class Token>
  auto async_send(Control request, Token&& token) const {
    return channel_->async_send(boost::system::error_code(), std::move(request), std::forward<Token>(token));
  }
  bool is_open() const { return channel_ && channel_->is_open(); }
  void close() const {
    if (channel_) channel_->close();
  }

 private:
  std::shared_ptr<ControlChannel> channel_;
};

// The runtime's end of the queue.
class ControlReceiver {
 public:
  ControlReceiver() = default;
  explicit ControlReceiver(std::shared_ptr<ControlChannel> channel) : channel_(std::move(channel)) {}
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ControlReceiver(const ControlReceiver&) = delete;
  ControlReceiver& operator=(const ControlReceiver&) = delete;
  ~ControlReceiver() { close(); }

  // Completes with (no error, the next request), or with an error once the
  // queue is closed.
  template <class Token>
  auto async_receive(Token&& token) const {
    return channel_->async_receive(std::forward<Token>(token));
  }
  void close() const {
    if (channel_) channel_->close();
  }

 private:
  std::shared_ptr<ControlChannel> channel_;
};

struct ControlQueue {
  ControlSender sender;
  ControlReceiver receiver;
};

// A new open queue of capacity 8 whose waits complete on `executor`.
ControlQueue make_control_queue(const boost::asio::any_io_executor& executor);

}  // namespace quorvel::sync::transport
