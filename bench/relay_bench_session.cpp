/*
 * Decodes the bytes a connection brings in and routes the messages to the session's handler or
 * inbox; the await and close steps run the loop until what they wait for has come. A session goes
 * through dial, Challenge and then Auth, in that order, since the Auth is built from the nonce
 * that the Challenge left behind. Awaiting a message reads from the inbox, so it needs a session
 * without a handler.
 */
#include "relay_bench_session.h"

#include <utility>

#include "sync_proto/decode.h"

namespace quorvel::bench_support {

namespace {

using sync_proto::ServerMsg;

// Runs inside the loop's read, where no error can be returned, so bad bytes just set a flag;
// await_message reports it once the inbox is empty.
void take(RelaySession& session, std::span<const uint8_t> bytes) {
  auto decoded = sync_proto::decode(bytes);
  auto* msg = std::get_if<ServerMsg>(&decoded);
  if (msg == nullptr) {
    session.unreadable = true;
    return;
  }
  if (session.handler) {
    session.handler(*msg);
  } else {
    session.inbox.push_back(std::move(*msg));
  }
}

}  // namespace

RelaySession::~RelaySession() {
  // The loop's coroutine shares the connection's state and can outlive this object, so a late read
  // would otherwise call take with a dangling pointer. After a failed dial conn is empty and both
  // calls do nothing.
  conn.on_message({});
  conn.close();
}

Result<std::unique_ptr<RelaySession>> dial_session(WsLoop& loop, const std::string& url) {
  auto session = std::make_unique<RelaySession>();
  RelaySession* raw = session.get();
  QV_ASSIGN(session->conn, loop.dial(url, [raw](std::span<const uint8_t> bytes) { take(*raw, bytes); }));
  return session;
}

Status take_challenge(WsLoop& loop, RelaySession& session) {
  QV_ASSIGN(auto challenge, await_kind<ServerMsg::Challenge>(loop, session));
  session.nonce = std::move(challenge.nonce);
  return {};
}

Result<std::unique_ptr<RelaySession>> open_session(WsLoop& loop, const std::string& url) {
  QV_ASSIGN(auto session, dial_session(loop, url));
  QV_TRY(take_challenge(loop, *session));
  return session;
}

Result<std::unique_ptr<RelaySession>> authed_session(WsLoop& loop, const std::string& url,
                                                     const relay::testing::TestDevice& device) {
  QV_ASSIGN(auto session, open_session(loop, url));
  send(*session, relay::testing::auth(device, session->nonce));
  QV_TRY(await_kind<ServerMsg::Authed>(loop, *session));
  return session;
}

void send(RelaySession& session, const sync_proto::ClientMsg& msg) {
  session.conn.send(sync_proto::encode(msg));
}

void set_handler(RelaySession& session, MessageHandler handler) {
  session.handler = std::move(handler);
  if (!session.handler) return;
  while (!session.inbox.empty()) {
    ServerMsg msg = std::move(session.inbox.front());
    session.inbox.pop_front();
    session.handler(msg);
  }
}

Result<ServerMsg> await_message(WsLoop& loop, RelaySession& session,
                                const std::function<bool(const ServerMsg&)>& wanted, Millis limit) {
  for (;;) {
    // Waiting messages are looked at before the flags, so an answer that came just ahead of the
    // connection's end still counts. `wanted` is asked before the Err check, which lets a caller
    // wait for an Err.
    while (!session.inbox.empty()) {
      ServerMsg msg = std::move(session.inbox.front());
      session.inbox.pop_front();
      if (wanted(msg)) return msg;
      if (const auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) {
        return fail("The relay answered with the error " + err->code + ": " + err->msg);
      }
    }
    if (session.unreadable) return fail("The relay sent a message that is no server message.");
    if (session.conn.ended()) {
      const std::string& why = session.conn.error();
      return fail("The connection to the relay ended" + (why.empty() ? std::string(".") : " (" + why + ")."));
    }
    // The limit starts anew with each wait: it bounds the silence between messages, not the whole
    // call.
    const bool came = loop.run_until(
        [&] { return !session.inbox.empty() || session.unreadable || session.conn.ended(); }, limit);
    if (!came) return fail("The relay did not answer within " + std::to_string(limit.count()) + " ms.");
  }
}

Status await_presence(WsLoop& loop, RelaySession& session, const std::string& device, bool online) {
  QV_TRY(await_message(loop, session, [&](const ServerMsg& msg) {
    const auto* peer = std::get_if<ServerMsg::Peer>(&msg.kind);
    return peer != nullptr && peer->device == device && peer->online == online;
  }));
  return {};
}

Status close_session(WsLoop& loop, RelaySession& session) {
  set_handler(session, [](ServerMsg&) {});
  session.conn.close();
  if (!loop.run_until([&] { return session.conn.ended(); }, kStepLimit)) {
    return fail("The relay did not answer the closing handshake within " +
                std::to_string(kStepLimit.count()) + " ms.");
  }
  // A connection that had already failed ends the wait at once, and its earlier error is returned
  // here.
  if (!session.conn.error().empty()) return fail("Closing the connection failed: " + session.conn.error());
  return {};
}

Status close_sessions(WsLoop& loop, std::vector<std::unique_ptr<RelaySession>>& sessions) {
  // Starting all the closes first lets the handshakes overlap; close_session then waits for each,
  // and its own close() does nothing the second time.
  for (auto& session : sessions) {
    set_handler(*session, [](ServerMsg&) {});
    session->conn.close();
  }
  for (auto& session : sessions) QV_TRY(close_session(loop, *session));
  return {};
}

}  // namespace quorvel::bench_support
