/*
 * Takes a server connection from dial to signed-in socket, and gives a running session the send
 * and receive steps it shares with that sign-in. connect_and_auth dials, waits through expect for
 * the challenge, queues the signed answer and waits for the acceptance. expect sits on
 * recv_server, which turns each socket item into a decoded message or an error text. Failures
 * travel back as results, and the first one ends the sign-in.
 */
#include "sync/transport/session/server_connect.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "sync/lan/handshake_bytes.h"
#include "sync/transport/common/server_texts.h"
#include "sync_proto/decode.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport {

namespace asio = boost::asio;

// Success means only that the queue took the message. A write that fails later surfaces as a
// SendError item in recv_server.
Status send_client(WsClient& ws, const sync_proto::ClientMsg& msg) {
  Status queued = ws.queue_binary(sync_proto::encode(msg));
  if (!queued.ok()) return fail(fmt::format("发送失败:{}", queued.error().message));
  return {};
}

asio::awaitable<Status> wait_send_room(WsClient& ws, const TimeSource& time, std::chrono::milliseconds limit,
                                       ShutdownWatch& shutdown) {
  if (ws.queued() < kWsSendQueue) co_return Status{};
  // Down to half before the session goes on, so that a long burst waits
  // once for every half a queue written, not once for every message.
  const WsRoom room = co_await ws.wait_for_room(kWsSendQueue / 2, time.now() + limit, shutdown);
  if (room == WsRoom::TimedOut) co_return fail(std::string(kServerTakesNothingText));
  co_return Status{};
}

asio::awaitable<Result<sync_proto::ServerMsg>> recv_server(WsClient& ws, const TimeSource& time,
                                                           std::chrono::milliseconds limit, SteadyTime cap,
                                                           ShutdownWatch& shutdown) {
  for (;;) {
    // The limit is counted anew on each pass, the cap is not: with a limit of 10 s and a cap 3 s
    // away, the wait is 3 s.
    WsItem item = co_await ws.next(std::min(time.now() + limit, cap), shutdown);
    if (auto* binary = std::get_if<ws_item::Binary>(&item)) {
      auto decoded = sync_proto::decode(binary->bytes);
      if (auto* msg = std::get_if<sync_proto::ServerMsg>(&decoded)) co_return std::move(*msg);
      co_return fail(std::string(kUndecodableText));
    }
    if (std::holds_alternative<ws_item::OtherFrame>(item)) continue;
    if (std::holds_alternative<ws_item::CloseFrame>(item) || std::holds_alternative<ws_item::Ended>(item)) {
      co_return fail(std::string(kClosedByServerText));
    }
    if (auto* error = std::get_if<ws_item::ReadError>(&item)) co_return fail(fmt::format("连接错误:{}", error->text));
    if (auto* error = std::get_if<ws_item::SendError>(&item)) co_return fail(fmt::format("发送失败:{}", error->text));
    if (std::holds_alternative<ws_item::TimedOut>(item)) co_return fail(std::string(kRecvTimeoutText));
    // Whatever item no branch above matched ends here as a shutdown, so a new kind of item needs
    // its own branch before this line.
    co_return fail(std::string(kShutdownText));
  }
}

// The signature covers the nonce and both ids, and the same ids go out beside it: change one side
// alone and the two no longer agree.
sync_proto::ClientMsg auth_msg(const SyncConfig& cfg, const std::vector<uint8_t>& nonce) {
  const auto payload = sync_proto::auth_sig_payload(nonce, cfg.account_id, cfg.device_id);
  const lan::Signature sig = lan::sign(cfg.device_key.view(), payload);
  return sync_proto::ClientMsg{sync_proto::ClientMsg::Auth{
      cfg.account_id, cfg.device_id, std::vector<uint8_t>(sig.begin(), sig.end()), {std::string(kRosterCapability)}}};
}

namespace {

// Waits for a message of kind T: an Err is the server's refusal, any other
// message is passed over with a fresh step limit.
template <class T>
asio::awaitable<Result<T>> expect(WsClient& ws, const ServerDial& dial, SteadyTime overall, ShutdownWatch& shutdown) {
  // `overall` goes down as the cap, so messages passed over renew the step limit but cannot move
  // the end of the attempt.
  for (;;) {
    auto got = co_await recv_server(ws, dial.time, dial.timing.auth_frame, overall, shutdown);
    if (!got.ok()) co_return got.error();
    if (auto* wanted = std::get_if<T>(&got.value().kind)) co_return std::move(*wanted);
    if (auto* err = std::get_if<sync_proto::ServerMsg::Err>(&got.value().kind)) {
      co_return fail(human_err(err->code, err->msg));
    }
  }
}

}  // namespace

asio::awaitable<Result<AuthedSocket>> connect_and_auth(const ServerDial& dial, std::string endpoint,
                                                      const SyncConfig& cfg, ShutdownWatch& shutdown) {
  // Taken before the dial, so a slow dial leaves less for the two waits after it: with 30 s
  // overall, a dial of 12 s leaves 18 s.
  const SteadyTime overall = dial.time.now() + dial.timing.connect_overall;
  const SteadyTime dial_by = std::min(dial.time.now() + dial.timing.dial, overall);
  WsDial dialled = co_await WsClient::connect(dial.executor, endpoint, dial.ws, dial.time, dial_by, shutdown);
  if (std::holds_alternative<ws_dial::TimedOut>(dialled)) co_return fail(fmt::format("连接服务器超时:{}", endpoint));
  if (auto* failed = std::get_if<ws_dial::Failed>(&dialled)) co_return fail(fmt::format("连不上服务器:{}", failed->text));
  if (std::holds_alternative<ws_dial::Shutdown>(dialled)) co_return fail(std::string(kShutdownText));
  // The other outcomes have returned by now, so the get finds a client. `out` owns it from here,
  // and any early return below destroys it.
  AuthedSocket out{std::move(std::get<std::unique_ptr<WsClient>>(dialled)), {}};

  auto challenge = co_await expect<sync_proto::ServerMsg::Challenge>(*out.ws, dial, overall, shutdown);
  if (!challenge.ok()) co_return challenge.error();
  // Stored before signing: auth_msg reads it from `out`, and the caller receives it with the
  // socket.
  out.nonce = std::move(challenge.value().nonce);

  if (Status sent = send_client(*out.ws, auth_msg(cfg, out.nonce)); !sent.ok()) co_return sent.error();
  auto authed = co_await expect<sync_proto::ServerMsg::Authed>(*out.ws, dial, overall, shutdown);
  if (!authed.ok()) co_return authed.error();
  // The socket is held by a unique_ptr, so `out` can only be moved into the result.
  co_return std::move(out);
}

}  // namespace quorvel::sync::transport
