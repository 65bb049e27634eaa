// A WebSocket server on 127.0.0.1 that plays a script against each
// connection, for what the real relay never does: silence, trickles,
// oversize and undecodable frames, closes, any Err. Plain ws:// or TLS
// with a given certificate. Connections are served one after the other on
// the server's own thread; the Beast types stay in scripted_server.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::testing {

// One accepted connection, as the script drives it. Every call is
// synchronous; each returns false once the connection is gone.
class ScriptConn {
 public:
  struct Impl;
  explicit ScriptConn(Impl& impl) : impl_(impl) {}

  bool send(const sync_proto::ServerMsg& msg);
  bool send_bytes(const std::vector<uint8_t>& bytes);
  bool send_text(const std::string& text);
  bool ping();
  // The next client message within `limit`; nothing on a time-out, an
  // undecodable message or the end of the connection.
  std::optional<sync_proto::ClientMsg> recv(std::chrono::milliseconds limit);
  // A close frame (the connection is then over).
  void close();
  // Whether the client has gone: waits up to `limit` for its end (what it
  // sends meanwhile is read and dropped).
  bool client_gone(std::chrono::milliseconds limit);
  // Whether the connection is over, as the last call found; reads nothing.
  bool gone() const;

 private:
  Impl& impl_;
};

struct ScriptedServerOptions {
  // PEM certificate and key: wss:// instead of ws://.
  std::optional<std::pair<std::string, std::string>> tls;
  // A small receive buffer and segment size for every connection, so that
  // what a client sends faster than the script reads waits in the client,
  // not in the kernel (loopback segments are 64 KiB, and the kernel sizes
  // the buffers of both ends after them).
  bool small_buffers = false;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptConn&)>;
  explicit ScriptedServer(Script script, ScriptedServerOptions options = {});
  // Stops accepting and waits for the script running now to end (its
  // connection is cut).
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // ws://127.0.0.1:PORT/ws (wss:// with TLS).
  const std::string& url() const;
  // Connections whose WebSocket handshake completed.
  size_t accepted() const;
  // Blocks until `count` connections were accepted or `limit` passed.
  bool wait_accepted(size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The Challenge the scripts send first, with the Auth answer read back.
std::vector<uint8_t> script_nonce();

}  // namespace quorvel::testing
