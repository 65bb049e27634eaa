// The device's one translation unit of Beast and Asio's TLS headers.
#include "sync/transport/session/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "net/byte_stream.h"
#include "sync/transport/session/ws_error_text.h"
#include "sync/transport/session/ws_race.h"
#include "sync/transport/session/ws_roots.h"
#include "sync_proto/ws_url.h"

namespace quorvel::sync::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
// One stream type for ws:// and wss://, so that Beast's operations are
// compiled once (net/byte_stream.h).
using Ws = websocket::stream<net::ByteStream>;

struct WsClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, TimeSource time_source, WsOptions opts)
      : strand(asio::make_strand(std::move(executor))),
        time(std::move(time_source)),
        options(std::move(opts)),
        room(strand, asio::steady_timer::time_point::max()) {}

  // ----- on the strand
  // Drops the connection without a closing handshake; ends the reader and
  // the writer.
  void drop() {
    if (dropped) return;
    dropped = true;
    {
      std::lock_guard lock(mutex);
      gone = true;
    }
    beast::error_code ignored;
    if (ws) ws->next_layer().tcp().socket().close(ignored);
    room.cancel();
    wake_room_waiter();
  }

  // Settles the wait_for_room waiter once what it waits for holds. Any
  // thread; takes the mutex.
  void wake_room_waiter() {
    std::shared_ptr<Race<WsRoom>> to;
    WsRoom value = WsRoom::Room;
    {
      std::lock_guard lock(mutex);
      if (!send_room_waiter) return;
      if (gone || !send_error.empty()) {
        value = WsRoom::Gone;
      } else if (outbox.size() >= send_room_below) {
        return;
      }
      to = std::move(send_room_waiter);
      send_room_waiter.reset();
    }
    to->settle(std::move(value));
  }

  void push(WsItem item) {
    {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<ws_item::OtherFrame>(item) && !inbox.empty() &&
          std::holds_alternative<ws_item::OtherFrame>(inbox.back())) {
        return;  // frames that only say "something came" collapse
      }
      inbox.push_back(std::move(item));
    }
    deliver();
  }

  // Hands the oldest item to the waiting next(), if both exist.
  void deliver() {
    std::shared_ptr<Race<WsItem>> to;
    WsItem item;
    {
      std::lock_guard lock(mutex);
      if (!waiter || inbox.empty()) return;
      if (waiter->settled()) {
        waiter.reset();
        return;
      }
      to = std::move(waiter);
      waiter.reset();
      item = std::move(inbox.front());
      inbox.pop_front();
    }
    if (!to->settle(std::move(item))) {
      std::lock_guard lock(mutex);
      inbox.push_front(std::move(item));  // the deadline won meanwhile
    }
    asio::post(strand, [self = shared_from_this()] { self->room.cancel(); });
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    for (;;) {
      // One message waits at most: the socket holds the rest.
      while (!dropped && unread_messages() > 0) {
        beast::error_code ignored;
        room.expires_at(asio::steady_timer::time_point::max());
        co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (dropped) co_return;
      beast::flat_buffer buffer;
      beast::error_code ec;
      size_t size = 0;
      bool binary = true;
      size = co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      binary = ws->got_binary();
      if (dropped) co_return;
      if (ec == websocket::error::closed) {
        push(ws_item::CloseFrame{});
        co_return;
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
          ec == beast::http::error::end_of_stream) {
        push(ws_item::Ended{});
        co_return;
      }
      if (ec) {
        push(ws_item::ReadError{network_error_text(ec)});
        co_return;
      }
      if (binary) {
        const auto* data = static_cast<const uint8_t*>(buffer.data().data());
        push(ws_item::Binary{std::vector<uint8_t>(data, data + size)});
      } else {
        push(ws_item::OtherFrame{});
      }
    }
  }

  size_t unread_messages() {
    std::lock_guard lock(mutex);
    size_t count = 0;
    for (const auto& item : inbox) count += std::holds_alternative<ws_item::Binary>(item) ? 1 : 0;
    return count;
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    for (;;) {
      std::vector<uint8_t> bytes;
      {
        std::lock_guard lock(mutex);
        if (outbox.empty() || dropped || !send_error.empty()) {
          writing = false;
          co_return;
        }
        bytes = std::move(outbox.front());
        outbox.pop_front();
      }
      wake_room_waiter();
      beast::error_code ec;
      co_await ws->async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec && !dropped) {
        const std::string text = network_error_text(ec);
        {
          std::lock_guard lock(mutex);
          send_error = text;
          writing = false;
        }
        push(ws_item::SendError{text});
        wake_room_waiter();
        co_return;
      }
    }
  }

  Strand strand;
  TimeSource time;
  WsOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Set by the set-up once the host is resolved.
  std::unique_ptr<Ws> ws;
  // Touched only on the strand.
  bool dropped = false;
  asio::steady_timer room;

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<WsItem> inbox;
  std::shared_ptr<Race<WsItem>> waiter;
  std::deque<std::vector<uint8_t>> outbox;
  bool writing = false;
  bool closing = false;
  // Set once the connection is dropped (dropped, for other threads).
  bool gone = false;
  std::string send_error;
  // The wait_for_room waiter and the queue length it waits to fall below.
  std::shared_ptr<Race<WsRoom>> send_room_waiter;
  size_t send_room_below = 0;
};

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

namespace {

// The connection's set-up, on the strand; every failure is the client's
// error text.
asio::awaitable<Result<void>> open(std::shared_ptr<WsClient::Impl> c, sync_proto::WsUrl url) {
  tcp::resolver resolver(c->strand);
  beast::error_code ec;
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(resolve_error_text(ec));
  if (c->dropped) co_return fail(std::string(kAbandonedText));

  if (url.secure) {
    c->tls.set_verify_mode(asio::ssl::verify_peer);
    if (!add_roots(c->tls.native_handle(), builtin_root_certificates())) co_return fail(std::string(kNoBuiltinRootsText));
    for (const auto& pem : c->options.extra_roots_pem) {
      if (!add_roots(c->tls.native_handle(), pem)) co_return fail(std::string(kBadExtraRootText));
    }
    c->ws = std::make_unique<Ws>(tcp::socket(c->strand), c->tls);
    net::ByteStream::Tls& tls = *c->ws->next_layer().tls();
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    beast::error_code not_ip;
    asio::ip::make_address(url.host, not_ip);
    if (not_ip) {
      // The server name for SNI (SSL_set_tlsext_host_name, without its cast).
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    }
  } else {
    c->ws = std::make_unique<Ws>(tcp::socket(c->strand));
  }

  net::ByteStream& link = c->ws->next_layer();
  co_await link.tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(network_error_text(ec));
  if (c->dropped) co_return fail(std::string(kAbandonedText));
  // Every envelope waits for the server's answer, the snapshot's chunks
  // one at a time: the tail of a message must not wait for the peer's
  // delayed ACK, as the relay's side does not either.
  boost::system::error_code no_delay_failed;
  link.tcp().socket().set_option(asio::ip::tcp::no_delay(true), no_delay_failed);

  if (link.tls() != nullptr) {
    co_await link.tls()->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(tls_error_text(ec));
  }

  const std::string host_header = sync_proto::host_header(url);
  websocket::response_type response;
  Ws& ws = *c->ws;
  ws.read_message_max(c->options.max_message);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.control_callback([weak = std::weak_ptr<WsClient::Impl>(c)](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    if (auto self = weak.lock()) self->push(ws_item::OtherFrame{});
  });
  co_await ws.async_handshake(response, host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(handshake_error_text(ec, response.result_int()));
  // The socket's own time-outs are the session's business.
  link.tcp().expires_never();
  co_return Result<void>();
}

}  // namespace

asio::awaitable<WsDial> WsClient::connect(asio::any_io_executor executor, std::string endpoint, WsOptions options,
                                          TimeSource time, SteadyTime deadline, ShutdownWatch& shutdown) {
  auto url = sync_proto::parse_ws_url(endpoint);
  if (!url) co_return ws_dial::Failed{std::string(kNotWsAddressText)};
  auto impl = std::make_shared<Impl>(executor, time, std::move(options));

  // What the race gives: the set-up's result, or how the wait ended.
  using Outcome = std::variant<Result<void>, Wake>;
  Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        // Copies first: once either side of the race can settle it, this
        // coroutine may resume on another thread and end its frame, which
        // the references name (the watch among them: the wait is started
        // first, since the set-up may settle the race at once).
        const TimeSource wait_time = time;
        const SteadyTime wait_deadline = deadline;
        const std::shared_ptr<Impl> self = impl;
        const auto target = *url;
        ShutdownWatch& watch = shutdown;
        auto race = std::make_shared<Race<Outcome>>(std::move(handler));
        wait_time.async_wait_until(wait_deadline, watch, [race](Wake wake) { race->settle(Outcome(wake)); });
        if (race->settled()) return;
        asio::co_spawn(self->strand, open(self, target), [race](std::exception_ptr failure, Result<void> result) {
          if (failure) result = fail(std::string(kConnectFaultText));
          race->settle(Outcome(std::move(result)));
        });
      },
      asio::use_awaitable);

  if (const auto* wake = std::get_if<Wake>(&outcome)) {
    asio::post(impl->strand, [impl] { impl->drop(); });
    if (*wake == Wake::Shutdown) co_return ws_dial::Shutdown{};
    co_return ws_dial::TimedOut{};
  }
  auto& result = std::get<Result<void>>(outcome);
  if (!result.ok()) {
    asio::post(impl->strand, [impl] { impl->drop(); });
    co_return ws_dial::Failed{result.error().message};
  }
  asio::co_spawn(impl->strand, impl->read_loop(), asio::detached);
  co_return std::unique_ptr<WsClient>(new WsClient(impl));
}

void WsClient::abort() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->drop();
    impl->push(ws_item::Ended{});
  });
}

Status WsClient::queue_binary(std::vector<uint8_t> bytes) {
  bool start = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->send_error.empty()) return fail(impl_->send_error);
    if (impl_->closing) return fail(std::string(kClosingText));
    if (impl_->outbox.size() >= kWsSendQueueMax) {
      return fail(fmt::format("待写出的消息积压到了 {} 条", kWsSendQueueMax));
    }
    impl_->outbox.push_back(std::move(bytes));
    start = !impl_->writing;
    impl_->writing = true;
  }
  if (start) asio::co_spawn(impl_->strand, impl_->write_loop(), asio::detached);
  return {};
}

size_t WsClient::queued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->outbox.size();
}

asio::awaitable<WsRoom> WsClient::wait_for_room(size_t below, SteadyTime deadline, ShutdownWatch& shutdown) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->gone || !impl->send_error.empty()) co_return WsRoom::Gone;
    if (impl->outbox.size() < below) co_return WsRoom::Room;
  }
  WsRoom room = co_await asio::async_initiate<decltype(asio::use_awaitable), void(WsRoom)>(
      [&](auto handler) {
        // Copies first, and the wait on the watch before the waiter is
        // published to the writer, which may settle it at once (as in next).
        const std::shared_ptr<Impl> self = impl;
        const SteadyTime wait_deadline = deadline;
        const size_t wait_below = below;
        ShutdownWatch& watch = shutdown;
        auto race = std::make_shared<Race<WsRoom>>(std::move(handler));
        self->time.async_wait_until(wait_deadline, watch, [race](Wake wake) {
          race->settle(wake == Wake::Shutdown ? WsRoom::Shutdown : WsRoom::TimedOut);
        });
        {
          std::lock_guard lock(self->mutex);
          if (race->settled()) return;
          self->send_room_waiter = race;
          self->send_room_below = wait_below;
        }
        // The writer may have made room, or failed, before the waiter was in.
        self->wake_room_waiter();
      },
      asio::use_awaitable);
  co_return room;
}

asio::awaitable<WsItem> WsClient::next(SteadyTime deadline, ShutdownWatch& shutdown) {
  auto impl = impl_;
  // Awaited into a variable first: g++ 12 destroys the value of a
  // `co_return co_await` twice.
  WsItem item = co_await asio::async_initiate<decltype(asio::use_awaitable), void(WsItem)>(
      [&](auto handler) {
        // Copies first: once the race is published, this coroutine may
        // resume on another thread and end its frame, and the watch with
        // it. So the wait on the watch starts before the race is published
        // to the reader, which may settle it at once.
        const std::shared_ptr<Impl> self = impl;
        const SteadyTime wait_deadline = deadline;
        ShutdownWatch& watch = shutdown;
        auto race = std::make_shared<Race<WsItem>>(std::move(handler));
        self->time.async_wait_until(wait_deadline, watch, [race](Wake wake) {
          race->settle(wake == Wake::Shutdown ? WsItem(ws_item::Shutdown{}) : WsItem(ws_item::TimedOut{}));
        });
        {
          // A race the wait settled already may have let the next call
          // publish its own: this one stays out.
          std::lock_guard lock(self->mutex);
          if (!race->settled()) self->waiter = race;
        }
        asio::post(self->strand, [self] { self->deliver(); });
      },
      asio::use_awaitable);
  co_return item;
}

asio::awaitable<void> WsClient::close(SteadyTime deadline, ShutdownWatch& shutdown) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    impl->closing = true;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&](auto handler) {
        // Copies first: once the closing side can settle the race, this
        // coroutine may resume on another thread and end its frame, and
        // the watch with it: the wait on the watch starts first.
        const std::shared_ptr<Impl> self = impl;
        const SteadyTime wait_deadline = deadline;
        ShutdownWatch& watch = shutdown;
        auto race = std::make_shared<Race<bool>>(std::move(handler));
        self->time.async_wait_until(wait_deadline, watch, [race](Wake) { race->settle(false); });
        asio::co_spawn(
            self->strand,
            [impl = self]() -> asio::awaitable<void> {
              // What is queued goes first (the writer may still run).
              for (;;) {
                {
                  std::lock_guard lock(impl->mutex);
                  if (impl->outbox.empty() && !impl->writing) break;
                }
                asio::steady_timer pause(impl->strand, std::chrono::milliseconds(5));
                co_await pause.async_wait(asio::use_awaitable);
                if (impl->dropped) co_return;
              }
              beast::error_code ignored;
              if (impl->ws) {
                co_await impl->ws->async_close(websocket::close_code::normal,
                                               asio::redirect_error(asio::use_awaitable, ignored));
              }
            },
            [race](std::exception_ptr) { race->settle(true); });
      },
      asio::use_awaitable);
  asio::post(impl->strand, [impl] { impl->drop(); });
}

}  // namespace quorvel::sync::transport
