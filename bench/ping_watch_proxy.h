// A TCP proxy on 127.0.0.1 in front of the relay that notes when each Ping
// a device sends passes through it: it reads the device's side of each
// connection as the HTTP upgrade followed by masked WebSocket frames, and
// stamps every whole binary message that decodes as a Ping. Bytes are
// forwarded as they come, both ways, with Nagle's delay off.
//
// Threading: each connection is forwarded by two threads of its own; the
// members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::bench_support {

class PingWatchProxy {
 public:
  // Listens on a port of the system's choosing; forwards to `target_port`.
  explicit PingWatchProxy(uint16_t target_port);
  // Closes the listener and every connection, and joins the threads.
  ~PingWatchProxy();
  PingWatchProxy(const PingWatchProxy&) = delete;
  PingWatchProxy& operator=(const PingWatchProxy&) = delete;

  // ws://127.0.0.1:PORT/ws
  std::string url() const;
  // When each Ping seen so far passed, in order, over all connections.
  std::vector<std::chrono::steady_clock::time_point> pings() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::bench_support
