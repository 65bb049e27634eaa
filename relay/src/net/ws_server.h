// The relay's WebSocket server: accepts TCP connections (TLS when given a
// certificate), takes the WebSocket opening handshake on "/ws", and hands
// each connection's binary messages to the Hub, one at a time, while a
// writer per connection drains the frames the hub queues through Links.
//
// Threading: everything runs on the one thread of the io_context given to
// open(); no member may be called from another thread. The Beast types stay
// in ws_server.cpp and the byte stream under it (net/byte_stream.h).
//
// Order of use (the hub needs the Links at construction, the server the hub
// once it serves):
//   auto server = WsServer::open(io, options);   // binds the socket
//   Hub hub(io.get_executor(), pool, store, settings, server->links());
//   hub.start();
//   server->serve(hub);                            // starts accepting
//   ... stop() from a signal handler on the same io_context ...
//   io.run();                                      // returns once every connection is gone
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "hub/links.h"
#include "net/listen_address.h"
#include "settings.h"

namespace quorvel::relay {
class Hub;
}

namespace quorvel::relay::net {

struct TlsFiles {
  std::string cert_pem;  // the certificate chain, leaf first
  std::string key_pem;   // its private key
};

struct ServerOptions {
  ListenAddress listen;
  std::optional<TlsFiles> tls;  // none: plain ws://
  Settings settings;
};

struct ServerState;

class WsServer {
 public:
  // Loads the TLS files and binds the listening socket; accepts nothing
  // yet. An Error sentence when a TLS file does not load, the key does not
  // match the certificate, the host does not resolve, or the address
  // cannot be bound.
  static Result<std::unique_ptr<WsServer>> open(boost::asio::io_context& io, ServerOptions options);

  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // What the hub may do to the connections. The functions stay valid as
  // long as any copy of them lives; after the server is gone they do
  // nothing.
  Links links() const;

  // Starts accepting; every connection's events go to `hub`, which must
  // outlive the io_context's run.
  void serve(Hub& hub);

  // The URL a client on this machine dials: ws:// or wss://, the bound
  // address (loopback when bound to every address), the real port, "/ws".
  std::string local_url() const;

  // Graceful stop: stops accepting, drops connections still in their
  // opening, lets the hub close its connections (GoingAway) and closes any
  // it left. Closing handshakes get a short limit, then the sockets are
  // dropped, so io.run() returns soon after. Calling it again does nothing.
  void stop();

 private:
  explicit WsServer(std::shared_ptr<ServerState> state);
  std::shared_ptr<ServerState> state_;
};

}  // namespace quorvel::relay::net
