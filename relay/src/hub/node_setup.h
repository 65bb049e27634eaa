// What a relay needs to be one node of several on one PostgreSQL
// database: the shared node functions, the thread they run on, this
// node's id and its listening connection. The program makes it at start
// (blocking calls, before the network runs) and hands it to the Hub.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "nodes/listener.h"
#include "nodes/nodes.h"

namespace quorvel::relay {

struct NodeSetup {
  nodes::Nodes nodes;            // called on `pool` only
  boost::asio::thread_pool* pool = nullptr;
  nodes::NodeId self = 0;
  std::string conninfo;          // to open the listener again; never printed
  std::unique_ptr<nodes::Listener> listener;
};

}  // namespace quorvel::relay
