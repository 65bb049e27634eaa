// The two tasks of an installed LAN link. The read pump reads the peer's
// frames, checks their size, form and addresses, and hands them to the
// runtime's inbound queue; the write pump writes, in this order of
// preference, the frames the router queued, then op batches and image
// chunks served to the peer, alternating between those two. Both report a
// failure once, as a LanFault, and end; neither touches the link table nor
// retries. A link dropped by the table ends both quietly.
//
// Both run on the stream's own strand; the write pump's database work runs
// on the blocking pool, one job at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sync/transport/slot/lan_links.h"
#include "sync/transport/slot/serve_ctx.h"

namespace quorvel::sync::lan_net {
struct LanStream;
}

namespace quorvel::sync::transport {

using BlockingPost = std::function<void(std::function<void()>)>;

boost::asio::awaitable<void> lan_read_pump(std::string peer, std::string own_device,
                                           std::shared_ptr<lan_net::LanStream> stream,
                                           std::shared_ptr<LanLinkQueues> queues,
                                           std::shared_ptr<LanReports> reports, uint64_t generation);

boost::asio::awaitable<void> lan_write_pump(std::string peer, uint64_t generation,
                                            std::shared_ptr<lan_net::LanStream> stream,
                                            std::shared_ptr<LanLinkQueues> queues,
                                            std::shared_ptr<LanReports> reports, ServeCtx serve,
                                            BlockingPost blocking);

}  // namespace quorvel::sync::transport
