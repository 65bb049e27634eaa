// What the pairing tests share: a coroutine run to its end from the test's
// thread, the pairing events a runtime sent, and a space's sync rows.
#pragma once

#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sync/supervisor/active_runtime.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/event_queue.h"

namespace quorvel::sync::transport::testing {

// Runs `task` on `io` (which another thread runs) and waits for its value.
template <class T>
T finish(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Wrapped: a spawned coroutine's value must be default-constructible.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future).get();
}

// The pairing events taken from `events` so far, "phase: detail" each,
// added to `seen`.
inline void take_pair_events(EventReceiver& events, std::vector<std::string>& seen) {
  while (std::optional<SyncEvent> event = events.try_next()) {
    if (auto* pair = std::get_if<SyncEvent::Pair>(&event->kind)) seen.push_back(pair->phase + ": " + pair->detail);
  }
}

inline std::map<std::string, std::string> sync_rows(const std::shared_ptr<supervisor::ActiveRuntime>& runtime) {
  std::lock_guard lock(runtime->db->mutex);
  auto rows = meta_all(runtime->db->value);
  return rows ? *rows : std::map<std::string, std::string>{};
}

}  // namespace quorvel::sync::transport::testing
