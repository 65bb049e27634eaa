// Running a piece of blocking file and database work from a task command:
// the work goes to the blocking worker pool, and the command's coroutine
// waits for its answer without holding a thread of the asynchronous run
// time (which has only two).
//
// An exception thrown by the work reaches the awaiting command.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app.h"

namespace quorvel::app_lib {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(App& app, Work work) {
  using Answer = std::invoke_result_t<Work&>;
  // The spawn hands its answer over as a default-constructed value first,
  // which Result is not: it travels inside an optional.
  std::optional<Answer> answer = co_await boost::asio::co_spawn(
      app.runtime.blocking,
      [&work]() -> boost::asio::awaitable<std::optional<Answer>> { co_return work(); },
      boost::asio::use_awaitable);
  co_return std::move(*answer);
}

}  // namespace quorvel::app_lib
