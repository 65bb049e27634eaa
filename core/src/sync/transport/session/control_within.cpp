#include "sync/transport/session/control_within.h"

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
  bool timed_out = false;
};

asio::awaitable<void> cancel_at_deadline(std::shared_ptr<BoundedWait> wait, TimeSource time, SteadyTime deadline) {
  const Wake wake = co_await time.async_wait_until(deadline, wait->settled, asio::use_awaitable);
  if (wake != Wake::Ready) co_return;
  wait->timed_out = true;
  wait->signal.emit(asio::cancellation_type::all);
}

// Runs on a strand: the timer's cancel and the operation meet there.
asio::awaitable<ControlSend> send_on_strand(const ControlSender& sender, Control request, TimeSource time,
                                            SteadyTime deadline) {
  if (!sender.is_open()) co_return ControlSend::Closed;
  auto wait = std::make_shared<BoundedWait>();
  asio::co_spawn(co_await asio::this_coro::executor, cancel_at_deadline(wait, time, deadline), asio::detached);
  auto [error] = co_await sender.async_send(
      std::move(request), asio::bind_cancellation_slot(wait->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  wait->settled.request();
  if (!error) co_return ControlSend::Queued;
  co_return wait->timed_out ? ControlSend::Full : ControlSend::Closed;
}

// The texts of one kind of request when its queue is full at the deadline,
// its reply is dropped, or the reply comes too late.
struct AskTexts {
  std::string_view full;
  std::string_view dropped;
  std::string_view late;
};

// Queues the request that `make` builds around a reply and waits for the
// reply, both by `deadline`.
template <class T, class Make>
asio::awaitable<std::optional<Result<T>>> ask_on_strand(const ControlSender& sender, Make make, AskTexts texts,
                                                       TimeSource time, SteadyTime deadline) {
  auto reply = make_reply<T>(co_await asio::this_coro::executor);
  const ControlSend queued = co_await send_on_strand(sender, make(std::move(reply.reply)), time, deadline);
  if (queued == ControlSend::Closed) co_return Result<T>(fail(std::string(kNoRuntimeText)));
  if (queued == ControlSend::Full) co_return Result<T>(fail(std::string(texts.full)));
  auto wait = std::make_shared<BoundedWait>();
  asio::co_spawn(co_await asio::this_coro::executor, cancel_at_deadline(wait, time, deadline), asio::detached);
  auto [error, answer] = co_await reply.wait->async_receive(
      asio::bind_cancellation_slot(wait->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  wait->settled.request();
  // Closed, so that an answer the runtime makes later finds nobody waiting
  // (a pairing code then closes its slot at the server).
  reply.wait->close();
  if (!error && answer) co_return std::move(*answer);
  if (wait->timed_out) co_return Result<T>(fail(std::string(texts.late)));
  co_return Result<T>(fail(std::string(texts.dropped)));
}

// ask_on_strand on a strand of its own, the deadline `limit` from now.
template <class T, class Make>
asio::awaitable<Result<T>> ask_within(const ControlSender& sender, Make make, AskTexts texts, TimeSource time,
                                      std::chrono::milliseconds limit) {
  const SteadyTime deadline = time.now() + limit;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Wrapped: what a spawned coroutine gives must be default-constructible.
  std::optional<Result<T>> answer = co_await asio::co_spawn(
      strand, ask_on_strand<T>(sender, std::move(make), texts, time, deadline), asio::use_awaitable);
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<ControlSend> send_control_by(const ControlSender& sender, Control request, TimeSource time,
                                             SteadyTime deadline) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, send_on_strand(sender, std::move(request), time, deadline),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::string>> ask_pair_code(const ControlSender& sender, TimeSource time,
                                                   std::chrono::milliseconds limit) {
  auto make = [](Reply<std::string> reply) { return Control{Control::PairStart{std::move(reply)}}; };
  co_return co_await ask_within<std::string>(
      sender, make, AskTexts{kPairStartTimeoutText, kPairAbandonedText, kPairStartTimeoutText}, time, limit);
}

asio::awaitable<Status> ask_device_admin(const ControlSender& sender, std::string target,
                                         sync_proto::DeviceAction action, TimeSource time,
                                         std::chrono::milliseconds limit) {
  auto make = [target = std::move(target), action](Reply<void> reply) mutable {
    return Control{Control::DeviceAdmin{std::move(target), action, std::move(reply)}};
  };
  co_return co_await ask_within<void>(sender, std::move(make),
                                      AskTexts{kAdminTimeoutText, kAdminUnconfirmedText, kAdminTimeoutText}, time,
                                      limit);
}

asio::awaitable<Status> ask_roster_refresh(const ControlSender& sender, TimeSource time,
                                           std::chrono::milliseconds limit) {
  auto make = [](Reply<void> reply) { return Control{Control::RosterRefresh{std::move(reply)}}; };
  co_return co_await ask_within<void>(
      sender, make, AskTexts{kRosterTimeoutText, kRosterDroppedText, kRosterTimeoutText}, time, limit);
}

asio::awaitable<Status> tell_config_changed(const ControlSender& sender, TimeSource time,
                                            std::chrono::milliseconds limit) {
  Control notice{Control::ConfigChanged{}};
  const ControlSend queued = co_await send_control_by(sender, std::move(notice), time, time.now() + limit);
  if (queued == ControlSend::Full) co_return fail(std::string(kNoticeLateText));
  co_return Status{};
}

}  // namespace quorvel::sync::transport
