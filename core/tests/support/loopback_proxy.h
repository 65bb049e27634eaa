// A TCP proxy on 127.0.0.1 for the server session's tests: devices store
// the proxy's address as their server, and the proxy forwards each
// connection to a target port on 127.0.0.1 that the test may change (a
// relay started again listens on a new port). It can cut every open
// connection, or stall them: stop forwarding in both directions while the
// sockets stay open, as a dead route would.
//
// All forwarding runs on the proxy's own thread; every member may be
// called from any thread, and each change has taken effect when it
// returns. The Asio types stay in loopback_proxy.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

class LoopbackProxy {
 public:
  // Listens on a port of the system's choosing; forwards to `target_port`.
  explicit LoopbackProxy(uint16_t target_port);
  // Closes the listener and every connection, and joins the thread.
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  uint16_t port() const;
  // ws://127.0.0.1:PORT/ws
  std::string url() const;

  // Connections accepted from now on go to `target_port`; open ones stay
  // where they are. A connection whose target refuses is closed at once.
  void retarget(uint16_t target_port);
  // Closes both sides of every open connection.
  void cut();
  // Stops forwarding on every connection open now, in both directions,
  // without closing it. Later connections are forwarded as usual.
  void stall();

  // Connections accepted so far.
  size_t accepted() const;
  // Connections open now (accepted and not yet closed).
  size_t open() const;
  // Every byte each connection's device sent so far, in the order the
  // connections were accepted.
  std::vector<std::string> sent_by_devices() const;
  // Blocks until `count` connections were accepted or `limit` passed.
  bool wait_accepted(size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The port of a ws:// address such as RelayProcess::url() gives.
uint16_t port_of(const std::string& url);

}  // namespace quorvel::testing
