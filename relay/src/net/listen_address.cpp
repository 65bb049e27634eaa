/*
 * Cuts the text in two, then checks host and port separately, each with its own error sentence.
 */
#include "net/listen_address.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvel::relay::net {

Result<ListenAddress> parse_listen_address(const std::string& text) {
  const auto not_host_port = [&] {
    return fail(fmt::format("The listen address \"{}\" is not of the form HOST:PORT.", text));
  };
  // The last colon, since an IPv6 host has its own: "[::1]:9000" gives "[::1]" and "9000".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return not_host_port();
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return not_host_port();  // an IPv6 address needs its brackets
  }
  // Tested after the brackets are gone, so "[]:9000" fails like ":9000".
  if (host.empty()) return not_host_port();

  // At most five digits, so std::stoul cannot throw: "99999" converts and then fails the range
  // check.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) {
    return fail(fmt::format("The listen port in \"{}\" is not a number from 0 to 65535.", text));
  }
  return ListenAddress{std::move(host), static_cast<uint16_t>(std::stoul(port))};
}

}  // namespace quorvel::relay::net
