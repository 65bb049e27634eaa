// The relay's session logic: challenges and authentication, relayed
// messages and mailboxes, presence, rosters, pairing slots, device
// registration and administration. The network layer hands it connections
// and their binary messages; it answers through Links.
//
// Threading: every entry point runs on the network thread (one thread, so
// the in-memory state needs no lock). Storage calls hop to the storage
// thread pool and back inside on_message, which is why it is a coroutine:
// the network layer awaits it before reading the connection's next
// message, so one connection's messages are handled strictly in order
// while other connections go on. Mail Sends alone are stored in a queue of
// their own, in order, while the next messages are read (relaying.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hub/links.h"
#include "hub/node_setup.h"
#include "settings.h"
#include "store/store.h"

namespace quorvel::relay {

struct HubState;

class Hub {
 public:
  // `node`, on PostgreSQL, makes this relay one node of several that
  // share the database; without it the relay serves alone.
  Hub(boost::asio::any_io_executor net, boost::asio::thread_pool& storage, store::Store store,
      Settings settings, Links links, std::optional<NodeSetup> node = std::nullopt);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the sweep (idle connections, expired pairing slots, old mail).
  void start();
  // The connection's opening handshake is done: sends its Challenge.
  // `source` names where it comes from for the limits per address (the
  // network layer's key: an IPv4 address, an IPv6 /64).
  void on_open(ConnId id, std::string source);
  // One binary message of the connection (at most max_message_bytes; the
  // network layer refuses longer ones itself).
  boost::asio::awaitable<void> on_message(ConnId id, std::vector<uint8_t> bytes);
  // The connection has ended, for whatever reason.
  void on_closed(ConnId id);
  // Stops the sweep and closes every connection with GoingAway. Storage
  // calls already started still finish.
  void stop();

 private:
  std::unique_ptr<HubState> state_;
};

}  // namespace quorvel::relay
