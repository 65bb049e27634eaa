/*
 * Dials one peer over its candidate addresses, as a coroutine on a strand. The spawn function
 * creates the stream and its cancel handle, dial_task walks the candidates under one total
 * deadline, and dial_one takes a single address through connect, intro, reply and confirm. Its
 * result says whether the next address is worth trying or the whole task is over. Identity is
 * checked again between steps, because it may change while the coroutine is suspended.
 */
#include "sync/lan_net/dial_task.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/lan/handshake.h"
#include "sync/lan_net/gate_allows.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/transport/common/identity_check.h"

namespace quorvel::sync::lan_net {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {


tcp::endpoint endpoint_of(const lan::DialCandidate& candidate) {
  return tcp::endpoint(asio::ip::address_v4(asio::ip::address_v4::bytes_type{
                           candidate.address[0], candidate.address[1], candidate.address[2], candidate.address[3]}),
                       candidate.port);
}

// What one address came to: try the next, or stop the task.
enum class Next { Address, Stop };

asio::awaitable<Next> dial_one(const std::shared_ptr<LanStream>& stream, const Deadline& total,
                               const DialBound& bound, const std::string& peer, const lan::Bytes32& peer_key,
                               const lan::DialCandidate& candidate, const DialOptions& options) {
  const auto& time = options.time;
  // Asked after each await, before the step's own error: an abort or the total limit ends the
  // task, while a plain failure only ends this address.
  auto ended = [&] { return stream->aborted || total.passed(); };
  auto current = [&] {
    return transport::identity_still_current(bound.space_db, bound.account_id, bound.device_id, bound.k_acc,
                                             bound.device_key);
  };
  {
    // This deadline lives only inside the block, so the handshake that follows is not held to the
    // connect limit.
    Deadline limit(time, time.now() + options.connect_limit, stream);
    auto [error] = co_await stream->socket.async_connect(endpoint_of(candidate), use_tuple);
    if (ended()) co_return Next::Stop;
    if (error || limit.passed()) co_return Next::Address;
  }
  if (!current()) co_return Next::Stop;
  // Each address gets a handshake of its own, so nothing from a failed attempt carries over to the
  // next.
  auto started = lan::LanDialer::start(bound.account_id, bound.k_acc, bound.device_key, bound.device_id, peer,
                                       peer_key);
  auto wrote_intro = co_await write_wire(stream->socket, started.intro);
  if (ended()) co_return Next::Stop;
  if (!wrote_intro) co_return Next::Address;
  // Starts as an error because the result has to outlive the block that limits the read.
  Result<lan::LanWire> reply = fail("");
  {
    Deadline limit(time, time.now() + options.read_limit, stream);
    reply = co_await read_wire(stream->socket, false);
    if (ended()) co_return Next::Stop;
    if (!reply || limit.passed()) co_return Next::Address;
  }
  if (!current()) co_return Next::Stop;
  auto confirmed = started.dialer.on_accept(*reply);
  if (!confirmed) co_return Next::Address;
  auto wrote_confirm = co_await write_wire(stream->socket, confirmed->first);
  if (ended()) co_return Next::Stop;
  if (!wrote_confirm) co_return Next::Address;
  // The roster may have changed during the handshake, so the gate is asked just before the
  // hand-over. A denied peer is denied at every address, hence Stop.
  if (bound.gate && !gate_allows(*bound.gate, peer)) co_return Next::Stop;
  if (!current()) co_return Next::Stop;
  if (bound.adopt_tx) {
    // The socket moves into a new stream that belongs to the link, so the close in dial_task acts
    // on the emptied one and leaves the link open.
    transport::AdoptedLink link{std::make_shared<LanStream>(std::move(stream->socket)), confirmed->second.peer_device_id,
                                confirmed->second.link_id};
    // Not taken (full or closed): the link is dropped and its stream closed.
    (void)bound.adopt_tx->try_put(std::move(link));
  }
  co_return Next::Stop;
}

asio::awaitable<void> dial_task(std::shared_ptr<LanStream> stream, DialBound bound, std::string peer,
                                lan::Bytes32 peer_key, std::vector<lan::DialCandidate> candidates,
                                DialOptions options) {
  // Shared by all candidates: with the default limits, eight addresses that each use up a 2 s
  // connect would need 16 s, so the 10 s total ends the walk early.
  Deadline total(options.time, options.time.now() + options.task_limit, stream);
  for (const lan::DialCandidate& candidate : candidates) {
    if (stream->aborted || total.passed()) break;
    const Next next = co_await dial_one(stream, total, bound, peer, peer_key, candidate, options);
    boost::system::error_code ignored;
    stream->socket.close(ignored);  // moving on closes the current stream first
    if (next == Next::Stop) break;
  }
}

}  // namespace

DialSpawn dial_task_spawn(asio::any_io_executor executor, DialOptions options) {
  return [executor, options](DialBound bound, std::string peer, lan::Bytes32 peer_key,
                             std::vector<lan::DialCandidate> candidates) {
    auto strand = asio::make_strand(executor);
    auto stream = std::make_shared<LanStream>(tcp::socket(strand));
    TaskHandle handle;
    handle.set_cancel(abort_stream(stream));
    // The completion handler also runs when the coroutine ends by an exception, which is dropped.
    // Either way the handle reads as finished, and the dialer's next round can remove its entry.
    asio::co_spawn(strand,
                   dial_task(stream, std::move(bound), std::move(peer), peer_key, std::move(candidates), options),
                   [handle](std::exception_ptr) { handle.mark_finished(); });
    return handle;
  };
}

}  // namespace quorvel::sync::lan_net
