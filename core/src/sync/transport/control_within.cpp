/*
 * Puts a deadline on sending to a runtime's control queue and on waiting for its answer. Each call
 * makes a strand, where a queue operation and a timer coroutine share one BoundedWait: the timer
 * stops the operation through the cancellation signal, and a finished operation stops the timer
 * through `settled`. ask_pair_code makes two such waits in a row against a single deadline;
 * tell_config_changed needs only the send.
 */
#include "sync/transport/control_within.h"

#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::sync::transport {

namespace asio = boost::asio;

namespace {

// One bounded wait: the timer cancels the operation through `signal` at
// the deadline, unless `settled` was set first. Lives on one strand.
struct BoundedWait {
  asio::cancellation_signal signal;
  ShutdownWatch settled;
  // Tells a cancelled operation from one that failed by itself; both come back as an error.
  bool timed_out = false;
};

// Holds its own share of `wait`, because it is spawned detached and may still be finishing after
// the function that started it has returned.
asio::awaitable<void> cancel_at_deadline(std::shared_ptr<BoundedWait> wait, TimeSource time, SteadyTime deadline) {
  const Wake wake = co_await time.async_wait_until(deadline, wait->settled, asio::use_awaitable);
  if (wake != Wake::Ready) co_return;
  // Set before the signal is emitted, so the operation finds it true however soon the cancellation
  // completes it.
  wait->timed_out = true;
  wait->signal.emit(asio::cancellation_type::all);
}

// Runs on a strand: the timer's cancel and the operation meet there.
asio::awaitable<ControlSend> send_on_strand(const ControlSender& sender, Control request, TimeSource time,
                                            SteadyTime deadline) {
  if (!sender.is_open()) co_return ControlSend::Closed;
  auto wait = std::make_shared<BoundedWait>();
  asio::co_spawn(co_await asio::this_coro::executor, cancel_at_deadline(wait, time, deadline), asio::detached);
  // as_tuple hands back a cancellation as `error` instead of throwing, so the request that stops
  // the timer below is reached on failure too.
  auto [error] = co_await sender.async_send(
      std::move(request), asio::bind_cancellation_slot(wait->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  wait->settled.request();
  // Tested before `timed_out`: a request that got into the queue counts as queued even if the
  // deadline came at the same moment.
  if (!error) co_return ControlSend::Queued;
  co_return wait->timed_out ? ControlSend::Full : ControlSend::Closed;
}

asio::awaitable<Result<std::string>> pair_code_on_strand(const ControlSender& sender, TimeSource time,
                                                         SteadyTime deadline) {
  auto reply = make_reply<std::string>(co_await asio::this_coro::executor);
  Control request{Control::PairStart{std::move(reply.reply)}};
  const ControlSend queued = co_await send_on_strand(sender, std::move(request), time, deadline);
  if (queued == ControlSend::Closed) co_return fail(std::string(kNoRuntimeText));
  if (queued == ControlSend::Full) co_return fail(std::string(kPairStartTimeoutText));
  // A fresh wait is needed: `settled` of the first one is already set, so a timer sharing it would
  // end at once and leave the answer without a limit. The deadline stays the same: with a limit of
  // 10 s, 4 s spent on queueing leave 6 s here.
  auto wait = std::make_shared<BoundedWait>();
  asio::co_spawn(co_await asio::this_coro::executor, cancel_at_deadline(wait, time, deadline), asio::detached);
  auto [error, answer] = co_await reply.wait->async_receive(
      asio::bind_cancellation_slot(wait->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  wait->settled.request();
  // Closed, so that a code the runtime makes later finds nobody waiting and
  // closes its slot at the server.
  reply.wait->close();
  if (!error && answer) co_return std::move(*answer);
  if (wait->timed_out) co_return fail(std::string(kPairStartTimeoutText));
  co_return fail(std::string(kPairAbandonedText));
}

}  // namespace

asio::awaitable<ControlSend> send_control_by(const ControlSender& sender, Control request, TimeSource time,
                                             SteadyTime deadline) {
  // The strand keeps the timer and the operation from running at the same time, even when the
  // caller's executor has several threads.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, send_on_strand(sender, std::move(request), time, deadline),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::string>> ask_pair_code(const ControlSender& sender, TimeSource time,
                                                   std::chrono::milliseconds limit) {
  const SteadyTime deadline = time.now() + limit;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Wrapped: what a spawned coroutine gives must be default-constructible.
  auto on_strand = [&sender, time, deadline]() -> asio::awaitable<std::optional<Result<std::string>>> {
    co_return co_await pair_code_on_strand(sender, time, deadline);
  };
  // `on_strand` is a named local because its coroutine reads the captures through the closure,
  // which must live until this wait ends.
  std::optional<Result<std::string>> answer = co_await asio::co_spawn(strand, on_strand(), asio::use_awaitable);
  co_return std::move(*answer);
}

asio::awaitable<Status> tell_config_changed(const ControlSender& sender, TimeSource time,
                                            std::chrono::milliseconds limit) {
  Control notice{Control::ConfigChanged{}};
  const ControlSend queued = co_await send_control_by(sender, std::move(notice), time, time.now() + limit);
  // A closed queue falls through to success.
  if (queued == ControlSend::Full) co_return fail(std::string(kNoticeLateText));
  co_return Status{};
}

}  // namespace quorvel::sync::transport
