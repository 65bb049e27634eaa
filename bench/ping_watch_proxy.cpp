/*
 * Passes bytes between devices and the relay while decoding a side copy of what devices send. The
 * constructor starts one acceptor thread, which dials the relay for each accepted device and
 * starts two forwarders, one per direction. The device-side forwarder feeds each chunk to a
 * FrameReader before sending it on, so parsing never alters or holds back part of a chunk. Threads
 * share the Impl under its mutex, and the destructor must end them before that state goes.
 */
#include "ping_watch_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "sync_proto/client_msg.h"
#include "sync_proto/decode_client.h"

namespace quorvel::bench_support {

using Clock = std::chrono::steady_clock;

struct PingWatchProxy::Impl {
  uint16_t target = 0;
  int listener = -1;
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  bool stopping = false;                  // guarded by mutex
  // A finished connection keeps its descriptors open here, so the destructor's shutdown can't hit
  // a number the system has since reused.
  std::vector<int> sockets;               // guarded by mutex; closed at the end
  std::vector<std::thread> forwarders;    // guarded by mutex
  std::vector<Clock::time_point> stamps;  // guarded by mutex

  void accept_loop();
  void forward(int from, int to, bool from_device);
};

namespace {

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

// The device's side of one connection, read as it arrives.
struct FrameReader {
  // Bytes not yet parsed; once upgraded, it starts at a frame boundary after each feed.
  std::string buf;
  bool upgraded = false;
  bool binary = false;
  std::vector<uint8_t> message;

  // Takes in `bytes`; calls `on_message` for each whole binary message.
  template <class F>
  void feed(const char* bytes, size_t n, F on_message) {
    buf.append(bytes, n);
    if (!upgraded) {
      // The blank line ending the HTTP request may arrive split over reads, so the search covers
      // all bytes kept so far. Anything after it already belongs to the first frame.
      const size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      buf.erase(0, end + 4);
      upgraded = true;
    }
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
    size_t at = 0;
    while (at + 2 <= buf.size()) {
      const bool fin = (byte(at) & 0x80) != 0;
      const uint8_t opcode = byte(at) & 0x0f;
      uint64_t length = byte(at + 1) & 0x7f;
      size_t head = 2;
      // 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 126 followed by 0x01
      // 0x00 gives 256.
      if (length == 126 || length == 127) {
        const size_t bytes_of_length = length == 126 ? 2 : 8;
        if (at + 2 + bytes_of_length > buf.size()) break;
        length = 0;
        for (size_t i = 0; i < bytes_of_length; ++i) length = (length << 8) | byte(at + 2 + i);
        head += bytes_of_length;
      }
      const size_t mask_at = at + head;
      head += 4;  // a client always masks
      // An incomplete frame stays in buf with its header, and is parsed again from its start when
      // more bytes come.
      if (at + head + length > buf.size()) break;
      // Control frames (close, ping, pong) may come between the fragments.
      const bool control = (opcode & 0x08) != 0;
      if (!control) {
        // Opcode 0 continues a message, so the type set by its first fragment stands.
        if (opcode != 0) binary = opcode == 2;
        for (uint64_t i = 0; i < length; ++i) {
          message.push_back(static_cast<uint8_t>(byte(at + head + i) ^ byte(mask_at + i % 4)));
        }
        if (fin) {
          if (binary) on_message(message);
          message.clear();
        }
      }
      at += head + length;
    }
    buf.erase(0, at);
  }
};

}  // namespace

void PingWatchProxy::Impl::accept_loop() {
  for (;;) {
    const int device = accept(listener, nullptr, nullptr);
    if (device < 0) return;  // the listener was shut down
    no_delay(device);
    // Dialled before taking the mutex, so a slow connect doesn't hold up stamping or pings().
    const int relay = connect_to(target);
    std::lock_guard lock(mutex);
    if (stopping || relay < 0) {
      close(device);
      if (relay >= 0) close(relay);
      if (stopping) return;
      continue;
    }
    sockets.push_back(device);
    sockets.push_back(relay);
    forwarders.emplace_back([this, device, relay] { forward(device, relay, true); });
    forwarders.emplace_back([this, device, relay] { forward(relay, device, false); });
  }
}

void PingWatchProxy::Impl::forward(int from, int to, bool from_device) {
  FrameReader reader;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = recv(from, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    if (from_device) {
      // A Ping is stamped before the chunk that completes it is sent on, so its time precedes the
      // relay's receipt of the whole message.
      reader.feed(chunk.data(), static_cast<size_t>(got), [&](const std::vector<uint8_t>& message) {
        auto decoded = sync_proto::decode_client(message);
        auto* msg = std::get_if<sync_proto::ClientMsg>(&decoded);
        if (msg == nullptr || !std::holds_alternative<sync_proto::ClientMsg::Ping>(msg->kind)) return;
        std::lock_guard lock(mutex);
        stamps.push_back(Clock::now());
      });
    }
    // send may take only part of the chunk. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the process.
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n = send(to, chunk.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
      if (n <= 0) {
        shutdown(from, SHUT_RDWR);
        return;
      }
      sent += n;
    }
  }
  // One side ended: so does the other, as a direct connection would.
  shutdown(to, SHUT_RDWR);
}

PingWatchProxy::PingWatchProxy(uint16_t target_port) : impl_(std::make_shared<Impl>()) {
  impl_->target = target_port;
  impl_->listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system choose; getsockname then overwrites addr with the
  // chosen port.
  socklen_t len = sizeof(addr);
  if (impl_->listener < 0 || bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(impl_->listener, 16) != 0 ||
      getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("the Ping-watching proxy could not listen");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The order matters: once the acceptor is joined, no socket or forwarder can be added. Shutting
// the sockets down then wakes forwarders blocked in recv or send. They are joined outside the
// mutex, which a forwarder may need for a stamp, and descriptors are closed only when no thread
// uses them.
PingWatchProxy::~PingWatchProxy() {
  shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  close(impl_->listener);
  std::vector<std::thread> forwarders;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->sockets) shutdown(fd, SHUT_RDWR);
    forwarders.swap(impl_->forwarders);
  }
  for (auto& thread : forwarders) thread.join();
  for (int fd : impl_->sockets) close(fd);
}

std::string PingWatchProxy::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws"; }

// Returns a copy. Stamps are only appended, so a count taken earlier is the index of the next Ping
// to come.
std::vector<Clock::time_point> PingWatchProxy::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stamps;
}

}  // namespace quorvel::bench_support
