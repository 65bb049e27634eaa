/*
 * Checks how parse_ws_url splits an address, which addresses it refuses, and what host_header
 * makes of the parts.
 */
#include <gtest/gtest.h>

#include "sync_proto/ws_url.h"

namespace quorvel::sync_proto {
namespace {

struct UrlCase {
  const char* text;
  bool secure;
  // Without the brackets of an IPv6 address, which the header puts back: ::1 becomes [::1]:9000.
  const char* host;
  // 443 for wss and 80 for ws when the address names none; the header shows the port even then.
  const char* port;
  // A missing path becomes "/", and a query stays attached.
  const char* target;
  const char* header;
};

TEST(WsUrl, TakesAddressesApartWithTheSchemesDefaults) {
  const UrlCase cases[] = {
      {"ws://127.0.0.1:8080/sync", false, "127.0.0.1", "8080", "/sync", "127.0.0.1:8080"},
      {"wss://relay.example.org", true, "relay.example.org", "443", "/", "relay.example.org:443"},
      {"ws://relay.example.org/", false, "relay.example.org", "80", "/", "relay.example.org:80"},
      {"ws://[::1]:9000/a/b?c", false, "::1", "9000", "/a/b?c", "[::1]:9000"},
      {"wss://[fe80::1]", true, "fe80::1", "443", "/", "[fe80::1]:443"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<WsUrl> url = parse_ws_url(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(host_header(*url), c.header);
  }
}

TEST(WsUrl, RefusesOtherSchemesEmptyHostsAndBrokenBrackets) {
  // The scheme is matched by case, so WS is refused.
  for (const char* text : {"http://relay:80/", "relay:80", "ws://", "ws://:80/", "wss://[::1", "ws://[::1]x/",
                           "WS://relay/"}) {
    EXPECT_FALSE(parse_ws_url(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
