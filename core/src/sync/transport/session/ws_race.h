// The race between one asynchronous operation of the WebSocket client and
// its deadline (or the shutdown watch).
#pragma once

#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace quorvel::sync::transport {

// One completion, settled by whichever comes first: the operation's result
// or the deadline (or the shutdown watch). Later settles do nothing, and
// leave their value with the caller: a frame that lost to the deadline is
// still whole for the next read.
template <class T>
class Race {
 public:
  template <class Handler>
  explicit Race(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                           boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  bool settle(T&& value) {
    std::unique_lock lock(mutex_);
    if (settled_) return false;
    settled_ = true;
    boost::asio::any_io_executor executor = std::move(work_);
    auto handler = std::move(handler_);
    lock.unlock();
    boost::asio::post(executor, boost::asio::append(std::move(handler), std::move(value)));
    return true;
  }
  bool settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
  }

 private:
  mutable std::mutex mutex_;
  bool settled_ = false;
  boost::asio::any_io_executor work_;
  boost::asio::any_completion_handler<void(T)> handler_;
};

}  // namespace quorvel::sync::transport
