// The relay benchmarks' WebSocket ends, behind plain types so that Beast
// stays in relay_bench_ws.cpp alone (one translation unit of it costs most
// of a gigabyte and a minute to compile):
//
// - WsLoop drives any number of client connections from the thread that
//   calls run_until(). Each connection writes what it is given in order,
//   without waiting for answers, so a benchmark keeps as many messages in
//   flight as it likes; every binary message that arrives goes to the
//   connection's handler.
// - EchoServer is the bare baseline: a plain Beast WebSocket server, over
//   the relay's byte stream as the relay is, on a thread of its own that
//   writes every message back as it came.
//
// Threading: a WsLoop and its connections belong to one thread; nothing of
// them may be touched from another, and no connection may outlive its loop. An EchoServer is started and stopped by
// one thread and serves on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::bench_support {

using Millis = std::chrono::milliseconds;

// Takes each binary message as it arrives; the bytes live only for the call.
using OnMessage = std::function<void(std::span<const uint8_t>)>;

struct WsConnState;
struct WsLoopState;

// One client connection of a WsLoop. A handle: copies share the connection,
// which lives while the loop or a copy holds it.
class WsConn {
 public:
  WsConn() = default;

  // The handshake is done and the connection has not ended.
  bool open() const;
  // The connection is over: closed, refused or failed.
  bool ended() const;
  // Why it ended, when it failed ("" while it lives or after a clean close).
  const std::string& error() const;

  // Queues one binary message behind those before it; it goes out once the
  // handshake is done. Ignored once the connection is closing or over.
  void send(std::vector<uint8_t> frame);
  // Bytes given to send() and not yet written to the socket.
  size_t queued_bytes() const;
  // Replaces the handler of the messages that arrive from now on.
  void on_message(OnMessage handler);
  // Writes what is queued, then starts the closing handshake; ended()
  // turns true once the server has answered it.
  void close();

 private:
  friend class WsLoop;
  explicit WsConn(std::shared_ptr<WsConnState> state) : state_(std::move(state)) {}
  std::shared_ptr<WsConnState> state_;
};

class WsLoop {
 public:
  // A client masks what it writes through a buffer of `mask_chunk_bytes`
  // (Beast's write buffer) and hands the socket one chunk at a time: large
  // messages want large chunks, many idle connections small ones.
  explicit WsLoop(size_t mask_chunk_bytes = 4096);
  ~WsLoop();
  WsLoop(const WsLoop&) = delete;
  WsLoop& operator=(const WsLoop&) = delete;

  // Starts dialing `url` ("ws://ADDRESS:PORT/PATH", the address numeric, no
  // TLS) and returns at once; the connection opens, or fails, as run_until()
  // turns. An Error sentence only when the URL is not of that form.
  Result<WsConn> dial(const std::string& url, OnMessage on_message);

  // Runs the loop's handlers on this thread until `done` holds (checked
  // after each one) or `limit` passes; false on the limit.
  bool run_until(const std::function<bool()>& done, Millis limit);

 private:
  std::unique_ptr<WsLoopState> state_;
};

struct EchoServerState;

class EchoServer {
 public:
  // Listens on 127.0.0.1 (a port of the system's choosing) and serves on a
  // thread of its own: every message is read whole and written back as it
  // came, text or binary, before the next one is read.
  static Result<std::unique_ptr<EchoServer>> start();
  // Stops serving, drops every connection and joins the thread.
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // "ws://127.0.0.1:PORT/".
  std::string url() const;
  // CPU time the serving thread has used so far, in seconds.
  double cpu_seconds() const;

 private:
  explicit EchoServer(std::unique_ptr<EchoServerState> state);
  std::unique_ptr<EchoServerState> state_;
};

}  // namespace quorvel::bench_support
