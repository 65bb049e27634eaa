// A device's connection to the relay as the benchmarks drive it: a WsConn
// whose binary messages are read as server messages and either wait in the
// session's inbox, in order, or go straight to a handler that the measured
// part of a benchmark installs. The steps around the measurement (the
// Challenge, Auth, pairing) take messages from the inbox one kind at a
// time.
//
// Threading: the thread of the session's WsLoop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "relay_bench_ws.h"
#include "support/test_device.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::bench_support {

// A step around the measurement (a dial, an answer of the relay) that takes
// longer than this has failed.
inline constexpr Millis kStepLimit{10'000};

using MessageHandler = std::function<void(sync_proto::ServerMsg&)>;

struct RelaySession {
  RelaySession() = default;
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  // A session dropped while its connection lives (a step failed) leaves the
  // connection nothing to call, and closes it.
  ~RelaySession();

  WsConn conn;
  std::vector<uint8_t> nonce;  // of the connection's Challenge
  std::deque<sync_proto::ServerMsg> inbox;
  MessageHandler handler;     // when set, takes every message instead of the inbox
  bool unreadable = false;    // a binary message came that is no server message
};

// Starts dialing the relay and returns at once: many sessions dial at the
// same time when each is dialed before any is awaited. The session is
// handed out on the heap because the connection's handler points at it.
Result<std::unique_ptr<RelaySession>> dial_session(WsLoop& loop, const std::string& url);

// Waits for the Challenge of a dialed session and keeps its nonce.
Status take_challenge(WsLoop& loop, RelaySession& session);

// dial_session and take_challenge.
Result<std::unique_ptr<RelaySession>> open_session(WsLoop& loop, const std::string& url);

// open_session, then Auth as `device` (announcing "device_roster_v1", so
// Rosters come too), then Authed.
Result<std::unique_ptr<RelaySession>> authed_session(WsLoop& loop, const std::string& url,
                                                     const relay::testing::TestDevice& device);

void send(RelaySession& session, const sync_proto::ClientMsg& msg);

// Hands every message from now on to `handler`, those waiting in the inbox
// first; an empty handler sends them to the inbox again.
void set_handler(RelaySession& session, MessageHandler handler);

// Runs the loop until the inbox holds a message for which `wanted` is true,
// and takes it; the messages before it are dropped. An Err from the relay,
// the end of the connection, an unreadable message or the limit is the
// Error.
Result<sync_proto::ServerMsg> await_message(WsLoop& loop, RelaySession& session,
                                            const std::function<bool(const sync_proto::ServerMsg&)>& wanted,
                                            Millis limit = kStepLimit);

// await_message for the first message of kind T.
template <class T>
Result<T> await_kind(WsLoop& loop, RelaySession& session, Millis limit = kStepLimit) {
  QV_ASSIGN(sync_proto::ServerMsg msg,
            await_message(
                loop, session,
                [](const sync_proto::ServerMsg& m) { return std::holds_alternative<T>(m.kind); }, limit));
  return std::get<T>(std::move(msg.kind));
}

// Waits for the relay to tell `session` that `device` went online or
// offline.
Status await_presence(WsLoop& loop, RelaySession& session, const std::string& device, bool online);

// Closes the connection and waits for the relay's answer.
Status close_session(WsLoop& loop, RelaySession& session);

// Closes every connection at once and waits for all the answers.
Status close_sessions(WsLoop& loop, std::vector<std::unique_ptr<RelaySession>>& sessions);

}  // namespace quorvel::bench_support
