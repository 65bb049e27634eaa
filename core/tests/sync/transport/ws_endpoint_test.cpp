// The server address a user types and the endpoint a session dials, with
// the rule that unencrypted ws:// reaches only this machine.
#include "sync/transport/common/ws_endpoint.h"

#include <gtest/gtest.h>

namespace quorvel::sync::transport {
namespace {

constexpr const char* kBadScheme = "服务器地址应以 ws:// 或 wss:// 开头";

TEST(WsEndpointTest, CompletesTheAddressOnceOrRefusesIt) {
  // The refusal text comes from the header, so rewording it there needs no change in these rows.
  const std::string plain_remote(kPlainWsRemoteText);
  struct Case {
    const char* typed;
    std::string endpoint_or_error;
    bool ok;
  } cases[] = {
      // completion
      {"wss://relay.example", "wss://relay.example/ws", true},
      {"  wss://relay.example//  ", "wss://relay.example/ws", true},
      {"\u3000wss://relay.example/\u3000", "wss://relay.example/ws", true},
      {"wss://relay.example/ws", "wss://relay.example/ws", true},
      {"wss://relay.example/ws///", "wss://relay.example/ws", true},
      {"wss://relay.example:8443/sync", "wss://relay.example:8443/sync/ws", true},
      // schemes
      {"https://relay.example", kBadScheme, false},
      {"WSS://relay.example", kBadScheme, false},
      {"relay.example", kBadScheme, false},
      {"wss://", kBadScheme, false},
      {"ws://", kBadScheme, false},
      {"", kBadScheme, false},
      // ws:// on this machine
      {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787/ws", true},
      {"ws://127.255.3.4/", "ws://127.255.3.4/ws", true},
      {"ws://localhost", "ws://localhost/ws", true},
      {"ws://LocalHost:80/ws", "ws://LocalHost:80/ws", true},
      {"ws://[::1]:9000/relay", "ws://[::1]:9000/relay/ws", true},
      {"ws://[::1]", "ws://[::1]/ws", true},
      // ws:// anywhere else, or in a form a resolver might read otherwise
      {"ws://relay.example", plain_remote, false},
      {"ws://192.168.1.20:8787", plain_remote, false},
      {"ws://128.0.0.1", plain_remote, false},
      {"ws://127.0.0.1.relay.example", plain_remote, false},
      {"ws://127.1", plain_remote, false},
      {"ws://127.0.0.01", plain_remote, false},
      {"ws://0177.0.0.1", plain_remote, false},
      {"ws://127.0.0.256", plain_remote, false},
      {"ws://localhost.", plain_remote, false},
      {"ws://localhost.relay.example", plain_remote, false},
      {"ws://relay.example@127.0.0.1", plain_remote, false},
      {"ws://127.0.0.1@relay.example", plain_remote, false},
      {"ws://127.0.0.1:80@relay.example", plain_remote, false},
      {"ws://[::1]@relay.example", plain_remote, false},
      {"ws://[::2]", plain_remote, false},
      {"ws://[::ffff:127.0.0.1]", plain_remote, false},
      {"ws://localhost:http", plain_remote, false},
      {"ws://localhost:99999", plain_remote, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto endpoint = ws_endpoint(c.typed);
    if (c.ok) {
      // The assertion ends the test here, because the next line reads a value that a failed result
      // does not have. The streamed message is evaluated only on failure, when there is an error
      // to read.
      ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
      EXPECT_EQ(*endpoint, c.endpoint_or_error);
    } else {
      ASSERT_FALSE(endpoint.ok()) << *endpoint;
      EXPECT_EQ(endpoint.error().message, c.endpoint_or_error);
    }
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
