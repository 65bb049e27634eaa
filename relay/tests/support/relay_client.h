// A small synchronous WebSocket client for the relay's tests: it dials
// ws:// or wss://, sends client messages (or raw bytes, or text), and
// receives server messages, every call within a time limit. It runs its own
// io_context only while a call is in progress, so frames that the server
// sends in between wait in the socket.
//
// One thread at a time; the Beast types stay in relay_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_device.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::relay::testing {

using Millis = std::chrono::milliseconds;

inline constexpr Millis kReplyLimit{5'000};
inline constexpr Millis kSilenceLimit{300};

// Nothing came within the limit.
struct TimedOut {};
// The connection ended: the code of the server's close frame, or 1006
// when it ended without one (`detail` then says how).
struct Closed {
  uint16_t code = 0;
  std::string detail;
};
// A binary message that is no server message.
struct Unreadable {
  std::vector<uint8_t> bytes;
};

using Received = std::variant<sync_proto::ServerMsg, TimedOut, Closed, Unreadable>;

// For failure messages: "Pong", "Err(bad_request: …)", "close 1009" …
std::string describe(const Received& received);

class RelayClient;

// The client, or the reason the connection or its Challenge failed.
struct Dial {
  std::unique_ptr<RelayClient> client;
  std::string error;
};

class RelayClient {
 public:
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Dials `url` (ws://HOST:PORT/PATH or wss://…), checking a wss://
  // server's certificate against `ca_file` (PEM) and its name or address
  // against the URL's host; then reads the server's first message, which
  // must be a Challenge. An HTTP answer other than the upgrade appears in
  // `error` as "HTTP 404" and so on.
  static Dial connect(const std::string& url, const std::optional<std::string>& ca_file = std::nullopt,
                      Millis limit = kReplyLimit);

  // Dials, answers the Challenge with Auth (caps "device_roster_v1") and
  // waits for Authed; anything else is the error.
  static Dial connect_authed(const std::string& url, const TestDevice& device,
                             const std::optional<std::string>& ca_file = std::nullopt);

  // The nonce of the connection's Challenge.
  const std::vector<uint8_t>& nonce() const;

  // Each writes one message; false (with a GTest failure) when the write
  // fails or does not finish within the limit.
  bool send(const sync_proto::ClientMsg& msg, Millis limit = kReplyLimit);
  bool send_bytes(std::span<const uint8_t> bytes, Millis limit = kReplyLimit);
  bool send_text(const std::string& text, Millis limit = kReplyLimit);

  // The next binary message, decoded, or the end of the connection, or
  // TimedOut. Text messages are passed over. After the end every call
  // gives the same Closed again.
  Received recv(Millis limit = kReplyLimit);

  // The next message when it is of kind T; otherwise a GTest failure that
  // says what came instead, and nothing.
  template <class T>
  std::optional<T> expect(Millis limit = kReplyLimit) {
    Received got = recv(limit);
    if (auto* msg = std::get_if<sync_proto::ServerMsg>(&got)) {
      if (auto* kind = std::get_if<T>(&msg->kind)) return std::move(*kind);
    }
    ADD_FAILURE() << "expected " << sync_proto::kind_name(sync_proto::ServerMsg{T{}}) << ", got "
                  << describe(got);
    return std::nullopt;
  }

  // True when nothing comes within `limit`; otherwise a GTest failure.
  bool expect_silence(Millis limit = kSilenceLimit);

  // Ends the connection at once with a TCP reset (SO_LINGER 0, then
  // close), whatever is still unread: the server's bytes in this side's
  // socket are gone, as when a device loses its network or is killed.
  // Every later recv() gives Closed.
  void cut();

  // The close code when the connection ends within the limit; otherwise a
  // GTest failure and nothing.
  std::optional<uint16_t> expect_closed(Millis limit = kReplyLimit);

  struct Impl;

 private:
  explicit RelayClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::relay::testing
