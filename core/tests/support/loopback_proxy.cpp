/*
 * Runs one io_context on one thread and passes raw bytes between pairs of sockets without parsing
 * them. Each accepted connection becomes a Link, which is connected to the current target port and
 * then driven by two pumps, each alternating one read and one write until an error, a close or a
 * stall. Public methods that touch the links or the target port post a task to that thread and
 * wait for it, so this state needs no lock. The accept count and the recorded bytes are read
 * directly by callers, under the mutex.
 */
#include "support/loopback_proxy.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One proxied connection: the device's socket and the target's, and one
// pump per direction. Lives on the proxy's thread only.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(asio::io_context& io) : device(io), target(io) {}
  tcp::socket device;
  tcp::socket target;
  std::array<char, 16 * 1024> up{};    // device -> target
  std::array<char, 16 * 1024> down{};  // target -> device
  bool stalled = false;
  bool closed = false;
  // Told every chunk the device sends.
  std::function<void(const char*, size_t)> on_up;

  // Closing the sockets ends their pending operations with an error; those handlers call this
  // again and return at the flag.
  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    device.shutdown(tcp::socket::shutdown_both, ignored);
    target.shutdown(tcp::socket::shutdown_both, ignored);
    device.close(ignored);
    target.close(ignored);
  }

  // The references point into this Link, so each handler holds `self` to keep them valid. The next
  // read starts only after the write has ended, so a chunk is not overwritten while it is being
  // sent.
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16 * 1024>& buffer) {
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buffer), [self, &from, &to, &buffer](error_code ec, size_t n) {
      if (ec || self->closed) return self->close();
      // A stalled link keeps what it read and reads no more: the sender's
      // bytes pile up in the kernel, as on a route that went dead.
      if (self->stalled) return;
      if (&from == &self->device && self->on_up) self->on_up(buffer.data(), n);
      asio::async_write(to, asio::buffer(buffer.data(), n), [self, &from, &to, &buffer](error_code wec, size_t) {
        if (wec || self->closed) return self->close();
        if (self->stalled) return;
        self->pump(from, to, buffer);
      });
    });
  }
};

}  // namespace

struct LoopbackProxy::Impl {
  asio::io_context io;
  // Keeps run() from returning when no operation is pending, so that posted tasks still find a
  // thread to run them.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  uint16_t target_port = 0;  // proxy thread only
  // Held here, so that a stalled link (no operation pending) stays open.
  std::list<std::shared_ptr<Link>> links;  // proxy thread only
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  size_t accepted = 0;  // guarded by mutex
  std::vector<std::string> sent;  // per connection, guarded by mutex

  // Runs `f` on the proxy's thread and waits for it.
  template <class F>
  auto on_thread(F f) {
    // The handler only refers to this local task, which works because the caller blocks until it
    // has run. What `f` throws is rethrown by get(). Called on the proxy's own thread, this would
    // wait forever.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io, [&task] { task(); });
    return done.get();
  }

  void forget_closed() {
    links.remove_if([](const std::shared_ptr<Link>& link) { return link->closed; });
  }

  void accept() {
    auto link = std::make_shared<Link>(io);
    acceptor.async_accept(link->device, [this, link](error_code ec) {
      if (ec) return;  // the listener was closed
      size_t index = 0;
      {
        std::lock_guard lock(mutex);
        // The old count is the index: the first connection gets 0 and leaves the count at 1. Its
        // slot in `sent` is added under the same lock, so the two stay in step.
        index = accepted++;
        sent.emplace_back();
      }
      link->on_up = [this, index](const char* data, size_t n) {
        std::lock_guard lock(mutex);
        sent[index].append(data, n);
      };
      // A waiter woken here may call cut() or stall() before the link is listed, but their task
      // runs after this handler and so finds it.
      changed.notify_all();
      forget_closed();
      links.push_back(link);
      const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), target_port);
      link->target.async_connect(to, [link](error_code cec) {
        // cut() may have closed the link while the connect was under way.
        if (cec || link->closed) return link->close();
        // As the two ends do: a forwarded tail must not wait for an ACK.
        error_code ignored;
        link->device.set_option(tcp::no_delay(true), ignored);
        link->target.set_option(tcp::no_delay(true), ignored);
        link->pump(link->device, link->target, link->up);
        link->pump(link->target, link->device, link->down);
      });
      accept();
    });
  }
};

LoopbackProxy::LoopbackProxy(uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, as are the plain writes above, so none of them needs
  // on_thread.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackProxy::~LoopbackProxy() {
  // The order matters: sockets are closed on their own thread while it still runs, then the guard
  // is dropped so that run() returns once the cancelled handlers are done, and only then can the
  // join end.
  impl_->on_thread([impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& link : impl->links) link->close();
    impl->links.clear();
  });
  impl_->work.reset();
  impl_->thread.join();
}

uint16_t LoopbackProxy::port() const { return impl_->port; }

std::string LoopbackProxy::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws"; }

void LoopbackProxy::retarget(uint16_t target_port) {
  impl_->on_thread([impl = impl_.get(), target_port] { impl->target_port = target_port; });
}

void LoopbackProxy::cut() {
  impl_->on_thread([impl = impl_.get()] {
    for (auto& link : impl->links) link->close();
    impl->links.clear();
  });
}

void LoopbackProxy::stall() {
  impl_->on_thread([impl = impl_.get()] {
    impl->forget_closed();
    // A read already pending may still take one chunk of up to 16384 bytes, which is then neither
    // recorded nor forwarded.
    for (auto& link : impl->links) link->stalled = true;
  });
}

size_t LoopbackProxy::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

size_t LoopbackProxy::open() const {
  return impl_->on_thread([impl = impl_.get()] {
    // Closed links stay listed until a sweep, so the count needs one first.
    impl->forget_closed();
    return impl->links.size();
  });
}

bool LoopbackProxy::wait_accepted(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted >= count; });
}

uint16_t port_of(const std::string& url) {
  const size_t colon = url.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + url);
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

}  // namespace quorvel::testing

namespace quorvel::testing {

std::vector<std::string> LoopbackProxy::sent_by_devices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sent;
}

}  // namespace quorvel::testing
