// A space runtime's LAN link table on connected loopback sockets: each
// link's own end on a strand of the rig's loop (which runs only when a test
// runs it, so nothing drains behind a test's back), the peer's end a plain
// blocking socket the test reads and writes. Virtual time is the test's
// own clock value handed to the table.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "sync/lan/lan_wire.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/transport/slot/lan_links.h"
#include "sync/transport/lan/lan_reports.h"

namespace quorvel::testing {

struct LanRig {
  using tcp = boost::asio::ip::tcp;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
  // The peers' ends: blocking sockets of their own context.
  boost::asio::io_context far_io;
  // The write pumps' database work; joined before the loop goes, since a
  // finished job posts its result to the loop.
  boost::asio::thread_pool pool{1};
  // Declared after the loop: links dropped at the end post their abort to it.
  sync::transport::LanLinks table;
  sync::transport::LanTime now = sync::transport::LanTime(std::chrono::hours(1));

  LanRig() {
    table.reports = std::make_shared<sync::transport::LanReports>(io.get_executor());
    table.blocking = [this](std::function<void()> job) { boost::asio::post(pool, std::move(job)); };
  }
  ~LanRig() {
    table.clear();
    pool.join();
  }

  // A connected link for `peer` whose id starts with `id_first` (the rest
  // zero), and the peer's end of it.
  std::pair<sync::transport::AdoptedLink, std::unique_ptr<tcp::socket>> connect(const std::string& peer,
                                                                                 uint8_t id_first = 0x80) {
    auto far = std::make_unique<tcp::socket>(far_io);
    far->connect(acceptor.local_endpoint());
    tcp::socket near = acceptor.accept(boost::asio::make_strand(io));
    sync::transport::AdoptedLink link;
    link.stream = std::make_shared<sync::lan_net::LanStream>(std::move(near));
    link.peer_device_id = peer;
    link.link_id[0] = id_first;
    return {std::move(link), std::move(far)};
  }

  // Runs the loop until `done` holds; false after a generous real bound (a
  // hang, not a timing assumption).
  bool until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::optional<sync::transport::LanFault> take_fault() {
    std::optional<sync::transport::LanFault> got;
    table.reports->faults.try_receive(
        [&](boost::system::error_code, sync::transport::LanFault fault) { got = std::move(fault); });
    return got;
  }
  std::optional<sync::transport::LanInbound> take_inbound() {
    std::optional<sync::transport::LanInbound> got;
    table.reports->inbound.try_receive(
        [&](boost::system::error_code, sync::transport::LanInbound inbound) { got = std::move(inbound); });
    return got;
  }
};

// Gathers what a peer's end has received without blocking (the link's
// writer runs only while the rig's loop does): true once `frame` holds one
// whole frame's body, taken off the gathered bytes.
inline bool take_frame(boost::asio::ip::tcp::socket& far, std::vector<uint8_t>& gathered,
                       std::vector<uint8_t>& frame) {
  far.non_blocking(true);
  uint8_t chunk[65536];
  boost::system::error_code error;
  for (;;) {
    const size_t n = far.read_some(boost::asio::buffer(chunk), error);
    if (error || n == 0) break;
    gathered.insert(gathered.end(), chunk, chunk + n);
  }
  if (gathered.size() < 4) return false;
  const size_t length =
      (size_t{gathered[0]} << 24) | (size_t{gathered[1]} << 16) | (size_t{gathered[2]} << 8) | gathered[3];
  if (gathered.size() < 4 + length) return false;
  frame.assign(gathered.begin() + 4, gathered.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  gathered.erase(gathered.begin(), gathered.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  return true;
}

inline sync::lan::LanWire decode_body(const std::vector<uint8_t>& body) {
  auto decoded = sync::lan::decode_wire(body, true);
  if (!decoded) throw std::runtime_error(decoded.error().text());
  return std::move(*decoded);
}

}  // namespace quorvel::testing
