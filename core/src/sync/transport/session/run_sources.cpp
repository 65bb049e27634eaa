#include "sync/transport/session/run_events.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorvel::sync::transport::run_loop {

asio::awaitable<void> post_event(std::shared_ptr<Channel> channel, Event event) {
  co_await channel->async_send(boost::system::error_code(), std::move(event),
                               asio::as_tuple(asio::use_awaitable));
}

namespace {

// A free function, not a lambda: a coroutine keeps its parameters, never
// the captures of a closure that is gone.
asio::awaitable<void> notice_source(std::shared_ptr<Channel> channel, std::shared_ptr<ShutdownWatch> ended,
                                    std::shared_ptr<OpLogNotice> notice, bool ops) {
  for (;;) {
    const Wake wake = co_await notice->async_wait(*ended, asio::use_awaitable);
    if (wake == Wake::Shutdown || !channel->is_open()) co_return;
    Event event = ops ? Event(ev::OpsChanged{}) : Event(ev::OpLog{});
    co_await post_event(channel, std::move(event));
  }
}

// Tells the loop and every other source once the runtime's shutdown watch
// is set. It also ends when the loop ended on its own (a closed control
// queue): a wait left on the runtime's watch would hold this frame, and the
// frame the watch, for ever.
asio::awaitable<void> shutdown_source(std::shared_ptr<Channel> channel, std::shared_ptr<ShutdownWatch> ended,
                                      std::shared_ptr<ShutdownWatch> shutdown) {
  auto on_either = [&](auto handler) {
    // Copies on this call's own stack: once the first watch holds the wait,
    // another thread may resume this coroutine and end its frame (and the
    // parameters the references name) before the second attach.
    std::shared_ptr<ShutdownWatch> first = shutdown;
    std::shared_ptr<ShutdownWatch> second = ended;
    auto wait = std::make_shared<detail::PendingWake>(std::move(handler));
    first->attach(wait);
    second->attach(wait);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(Wake)>(on_either, asio::use_awaitable);
  if (!shutdown->requested()) co_return;
  ended->request();
  co_await post_event(channel, ev::Shutdown{});
}

}  // namespace

// Returns the control queue's receiving end, which the run loop closes
// when it ends (its pending receive then ends too).
std::shared_ptr<ControlReceiver> start_sources(Hub& hub, Transport& t, EngineSlot& slot,
                                               const asio::any_io_executor& ex) {
  auto channel = hub.channel;
  auto ended = hub.ended;
  asio::co_spawn(ex, shutdown_source(channel, ended, t.shutdown), asio::detached);
  asio::co_spawn(ex, notice_source(channel, ended, t.oplog, false), asio::detached);
  asio::co_spawn(ex, notice_source(channel, ended, slot.ops_changed, true), asio::detached);
  asio::co_spawn(
      ex,
      [channel, ended, time = t.time, period = t.timing.tick]() -> asio::awaitable<void> {
        SteadyTime due = time.now() + period;
        for (;;) {
          const Wake wake = co_await time.async_wait_until(due, *ended, asio::use_awaitable);
          if (wake == Wake::Shutdown || !channel->is_open()) co_return;
          co_await post_event(channel, ev::Tick{});
          // A late tick is not made up: the next is a full period later.
          due = std::max(due + period, time.now());
        }
      },
      asio::detached);
  auto control = std::make_shared<ControlReceiver>(std::move(t.control));
  asio::co_spawn(
      ex,
      [channel, control]() -> asio::awaitable<void> {
        for (;;) {
          std::tuple<boost::system::error_code, Control> got =
              co_await control->async_receive(asio::as_tuple(asio::use_awaitable));
          if (std::get<0>(got)) {
            co_await post_event(channel, ev::ControlClosed{});
            co_return;
          }
          Event event = ev::Request{std::move(std::get<1>(got))};
          co_await post_event(channel, std::move(event));
          if (!channel->is_open()) co_return;
        }
      },
      asio::detached);
  return control;
}

uint64_t arm_deadline(Hub& hub, const Transport& t, const asio::any_io_executor& ex, SteadyTime at) {
  const uint64_t id = ++hub.next_id;
  asio::co_spawn(
      ex,
      [channel = hub.channel, ended = hub.ended, time = t.time, at, id]() -> asio::awaitable<void> {
        const Wake wake = co_await time.async_wait_until(at, *ended, asio::use_awaitable);
        if (wake == Wake::Ready) co_await post_event(channel, ev::Deadline{id});
      },
      asio::detached);
  return id;
}

// Answers a request that cannot be served now with `text`.
void refuse(Control& request, std::string_view text) {
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (!std::is_same_v<K, Control::ConfigChanged>) std::move(kind.reply).send(fail(std::string(text)));
      },
      request.kind);
}

// A command's reply as the roster and administration state keep it; left
// unanswered, the command sees its reply closed.
roster::Answer answer_of(Reply<void> reply) {
  return [held = std::make_shared<Reply<void>>(std::move(reply))](Status result) {
    std::move(*held).send(std::move(result));
  };
}

}  // namespace quorvel::sync::transport::run_loop
