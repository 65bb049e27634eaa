// The connection on which a node listens for the wake-ups of its events
// (LISTEN on channel_of(node)). The network thread waits for its socket to
// become readable and then drains it, which never blocks; opening it does
// block, so it is opened on the nodes' thread.
//
// A notification says only that rows may be waiting: after any wake-up, or
// after the connection broke and was opened again, the node takes its
// queue (Nodes::take), so a lost notification delays nothing for long.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "nodes/nodes.h"

namespace quorvel::relay::nodes {

class Listener {
 public:
  // Connects and listens on the node's channel.
  static Result<Listener> open(const std::string& conninfo, NodeId node);

  // The connection's socket, to wait on for reading.
  int socket() const;

  // Reads whatever has arrived without waiting: true when at least one
  // notification came. An Error when the connection has broken.
  Result<bool> drain();

 private:
  Listener() = default;
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

}  // namespace quorvel::relay::nodes
