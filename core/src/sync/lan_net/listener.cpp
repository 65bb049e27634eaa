/*
 * Accepts LAN connections on one TCP port and turns those that complete the handshake into links
 * for the seat they name. The start function binds the port and spawns the accept loop, which
 * filters each connection by its addresses and by admit_conn before spawning a serve task for it.
 * That task runs the handshake under a deadline, moves the socket into the seat's adopt queue on
 * success, and reports the outcome through its ConnGuard. The loop holds the admission table
 * weakly between connections, while each serve task keeps it alive until it ends.
 */
#include "sync/lan_net/listener.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sync/lan_net/gate_allows.h"
#include "sync/lan_net/inbound_path.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/lan_net/local_subnets.h"
#include "sync/transport/common/identity_check.h"
#include "sync/transport/common/peer_ads.h"
#include "sync_proto/ids.h"

namespace quorvel::sync::lan_net {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {


lan::Ipv4 ipv4_of_address(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return lan::Ipv4{bytes[0], bytes[1], bytes[2], bytes[3]};
}

bool well_formed(const lan::LanWire::Intro& intro) {
  // IntroRef passes nonce and MAC on as bare spans, so their lengths are settled here, before the
  // table reads them.
  return intro.ver == 1 && sync_proto::is_ulid(intro.from) && intro.nonce_d.size() == 32 && intro.mac.size() == 32;
}

// The peer's verify key from its stored advertisement, when one is usable;
// nullopt with the read's failure as an error.
Result<std::optional<lan::Bytes32>> stored_key(const spaces::SharedConnection& db, std::string_view peer) {
  // Held for the whole read; the function is no coroutine, so the lock is never carried across a
  // suspension.
  std::lock_guard lock(db->mutex);
  QV_ASSIGN(auto ad, transport::read_peer_ad(db->value, peer));
  // A missing, conflicting or wrongly sized key is a normal answer, not an error: the handshake
  // goes on and accept learns that no key is known. Only a failed read makes the handshake give
  // up.
  if (!ad || ad->key_conflict || ad->pubkey.size() != 32) return std::optional<lan::Bytes32>{};
  lan::Bytes32 key{};
  std::copy(ad->pubkey.begin(), ad->pubkey.end(), key.begin());
  return std::optional<lan::Bytes32>(key);
}

// One frame under the read limit; nullopt for any failure or time-out.
asio::awaitable<std::optional<lan::LanWire>> read_limited(const std::shared_ptr<LanStream>& stream,
                                                          const ListenerOptions& options) {
  Deadline limit(options.time, options.time.now() + options.read_limit, stream);
  auto wire = co_await read_wire(stream->socket, false);
  // The flags are checked even after a successful read, because the frame may have arrived just as
  // the limit passed or the abort ran.
  if (!wire || limit.passed() || stream->aborted) co_return std::nullopt;
  co_return std::move(wire).value();
}

// The outcome decides who pays: Failed counts against the peer and is penalized by serve_conn,
// while Abandoned means that something on this side changed or could not be used. A new early
// return has to pick between them with that in mind.
asio::awaitable<HandshakeOutcome> handshake(std::shared_ptr<LanStream> stream, std::shared_ptr<LanAdmission> admission,
                                            uint64_t conn_id, const ListenerOptions& options) {
  using enum HandshakeOutcome;
  auto first = co_await read_limited(stream, options);
  if (!first) co_return Failed;
  const auto* intro = std::get_if<lan::LanWire::Intro>(&first->body);
  if (intro == nullptr || !well_formed(*intro)) co_return Failed;
  // The fields of ref may point into first, which therefore has to stay alive and unmodified until
  // accept has run.
  const IntroRef ref{intro->from, intro->nonce_d, intro->mac};

  auto bound = admission->bind_task(conn_id, ref);
  if (!bound) co_return Failed;
  auto still_current = [&] {
    return transport::identity_still_current(bound->space_db, bound->account_id, bound->device_id, bound->k_acc,
                                             bound->device_key);
  };
  if (!still_current()) co_return Abandoned;
  // A device the roster refuses gets no Accept: answered, its dialer would
  // finish the handshake and take the link for live until the close came.
  // The check after the Confirm stays for a roster that changes meanwhile.
  if (bound->gate && !gate_allows(*bound->gate, intro->from)) co_return Failed;
  auto key = stored_key(bound->space_db, intro->from);
  if (!key) co_return Abandoned;
  const bool has_link = bound->active_view && transport::view_holds(*bound->active_view, intro->from);

  auto step = admission->accept(*bound, ref, PeerFacts{*key, has_link});
  // Two layers: an empty step means the seat was registered anew or went away, which is not the
  // peer's fault; an error inside it is a refusal of this peer.
  if (!step) co_return Abandoned;
  if (!*step) co_return Failed;
  lan::LanListener listener = std::move((*step)->listener);
  // Bounded by the handshake's limit only.
  auto written = co_await write_wire(stream->socket, (*step)->accept);
  if (!written || stream->aborted) co_return Failed;
  auto confirm = co_await read_limited(stream, options);
  if (!confirm) co_return Failed;
  auto link = listener.on_confirm(*confirm);
  if (!link) co_return Failed;

  // Seat and identity were last checked before the wait for the Confirm, and either may have
  // changed during it. Without this second look a link could go to a registration other than the
  // one the handshake began under.
  if (!admission->epoch_current(*bound) || !still_current()) co_return Abandoned;
  if (bound->gate && !gate_allows(*bound->gate, intro->from)) co_return Failed;
  if (!bound->adopt_tx) co_return Abandoned;
  // The link gets a stream of its own: a late abort of this task closes
  // only what this task still owns.
  transport::AdoptedLink adopted{std::make_shared<LanStream>(std::move(stream->socket)), link->peer_device_id,
                                 link->link_id};
  if (bound->adopt_tx->try_put(std::move(adopted)) != transport::AdoptPut::Taken) co_return Abandoned;
  co_return Adopted;
}

// Parameters are taken by value because the task is detached and outlives the loop iteration that
// spawned it; handshake may borrow options by reference only because this coroutine's frame holds
// them.
asio::awaitable<void> serve_conn(std::shared_ptr<LanStream> stream, std::shared_ptr<LanAdmission> admission,
                                 uint64_t conn_id, lan::Ipv4 source, ListenerOptions options, TaskHandle handle) {
  ConnGuard guard(conn_id, admission, source);
  admission.reset();  // the guard holds it
  HandshakeOutcome outcome = HandshakeOutcome::Failed;
  bool timed_out = false;
  {
    // The scope ends the deadline before the socket is closed, so timed_out has to be read inside
    // it. This limit spans the whole handshake, while read_limited starts a fresh read_limit for
    // each frame.
    Deadline limit(options.time, options.time.now() + options.handshake_limit, stream);
    outcome = co_await handshake(stream, guard.admission, conn_id, options);
    timed_out = limit.passed();
  }
  // An aborted task leaves penalize false, since the cut came from this side; otherwise a silent
  // peer, whose first read runs out and yields Failed, is penalized.
  if (!stream->aborted) guard.penalize = timed_out || outcome == HandshakeOutcome::Failed;
  boost::system::error_code ignored;
  // After an adoption the socket has been moved out, so this closes an empty one and leaves the
  // link alone.
  stream->socket.close(ignored);
  handle.mark_finished();
}

struct AcceptState {
  explicit AcceptState(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  bool stopped = false;  // on the acceptor's strand
  transport::ShutdownWatch stop;
};

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptState> state, std::weak_ptr<LanAdmission> weak,
                                  ListenerOptions options) {
  for (;;) {
    // Each socket gets its own strand, so a connection's task, deadlines and abort never run at
    // the same time, while different connections can proceed in parallel.
    auto strand = asio::make_strand(state->acceptor.get_executor());
    auto [error, socket] = co_await state->acceptor.async_accept(strand, use_tuple);
    // Tested before the error: stopping closes the acceptor, which ends the accept with an error
    // that would otherwise lead to a pause and a retry.
    if (state->stopped) break;
    if (error) {
      // Keeps a lasting error, such as running out of file descriptors, from turning the loop into
      // a busy spin.
      co_await options.time.async_wait_for(options.accept_pause, state->stop, asio::use_awaitable);
      if (state->stopped) break;
      continue;
    }
    // Locked anew for each connection and released at the end of the iteration, so a loop waiting
    // in accept does not keep the table alive.
    std::shared_ptr<LanAdmission> admission = weak.lock();
    if (!admission) break;
    boost::system::error_code local_error, remote_error;
    const tcp::endpoint local = socket.local_endpoint(local_error);
    const tcp::endpoint remote = socket.remote_endpoint(remote_error);
    if (local_error || remote_error || !local.address().is_v4() || !remote.address().is_v4()) continue;
    const lan::Ipv4 source = ipv4_of_address(remote.address().to_v4());
    auto subnets = local_subnets();
    if (!subnets || !inbound_path_allowed(ipv4_of_address(local.address().to_v4()), source, *subnets,
                                          options.allow_loopback_for_tests)) {
      continue;  // closed unread as the socket goes
    }
    // Comes after the address checks, so a connection refused by them spends no token and takes no
    // in-flight place.
    const std::optional<uint64_t> conn_id = admission->admit_conn(source);
    if (!conn_id) continue;
    auto stream = std::make_shared<LanStream>(std::move(socket));
    TaskHandle handle;
    handle.set_cancel(abort_stream(stream));
    auto executor = stream->socket.get_executor();
    asio::co_spawn(executor, serve_conn(stream, admission, *conn_id, source, options, handle), asio::detached);
    // The task may already be running on another thread by now. If its seat went away in the
    // meantime, the record is marked doomed and set_abort aborts the task at once.
    admission->set_abort(*conn_id, handle);
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

Result<tcp::acceptor> bind_on(const asio::any_io_executor& executor, uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), error);
  // Each step runs only if the one before succeeded, so error still holds the first failure.
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(error.message());
  return acceptor;
}

}  // namespace

ListenerStart tcp_listener_start(asio::any_io_executor executor, ListenerOptions options) {
  return [executor, options](std::weak_ptr<LanAdmission> weak) -> Result<ListenerStarted> {
    auto strand = asio::make_strand(executor);
    auto preferred = bind_on(strand, options.port);
    if (!preferred) {
      // Port 0 lets the system choose a free port, so a preferred port that is already taken does
      // not stop the listener. The real number is known only after the bind, hence the
      // local_endpoint read below.
      auto ephemeral = bind_on(strand, 0);
      if (!ephemeral) {
        return fail(fmt::format("局域网监听绑不上(0.0.0.0:{}:{};临时端口:{})", options.port,
                                preferred.error().message, ephemeral.error().message));
      }
      preferred = std::move(ephemeral);
    }
    boost::system::error_code error;
    const tcp::endpoint local = preferred->local_endpoint(error);
    if (error) return fail(fmt::format("读监听端口失败:{}", error.message()));
    auto state = std::make_shared<AcceptState>(std::move(preferred).value());
    TaskHandle handle;
    handle.set_cancel([state] {
      // Posted to the acceptor's strand, where the loop also runs, so stopped needs no lock and is
      // set before the close wakes the loop.
      asio::post(state->acceptor.get_executor(), [state] {
        state->stopped = true;
        state->stop.request();
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
      });
    });
    asio::co_spawn(state->acceptor.get_executor(), accept_loop(state, std::move(weak), options),
                   [handle](std::exception_ptr) { handle.mark_finished(); });
    return ListenerStarted{local.port(), handle};
  };
}

std::shared_ptr<LanAdmission> make_lan_admission(asio::any_io_executor executor, ListenerOptions options) {
  // Copied out first because options is moved in the next statement; the table's clock and the
  // listener's deadlines thus use the same time source.
  const transport::TimeSource time = options.time;
  return LanAdmission::create(tcp_listener_start(std::move(executor), std::move(options)),
                              [time] { return time.now(); });
}

}  // namespace quorvel::sync::lan_net
