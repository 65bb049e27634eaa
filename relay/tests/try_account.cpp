// quorvel-relay-try URL: what a new user does first with a relay. Creates
// an account with one new device (RegisterFirst), signs that device in
// again on a second connection (Auth), asks for the roster, pings, and
// prints each answer. Exit status 0 when every step was answered as a
// device expects, 1 otherwise.
#include <cstdio>
#include <string>
#include <variant>

#include "support/relay_client.h"
#include "support/test_device.h"

namespace {

using namespace quorvel::relay::testing;
using quorvel::sync_proto::ClientMsg;
using quorvel::sync_proto::ServerMsg;

// Prints the answer and whether it is of kind T.
template <class T>
bool answered_with(RelayClient& client, const char* step) {
  Received got = client.recv();
  std::printf("%-28s %s\n", step, describe(got).c_str());
  auto* msg = std::get_if<ServerMsg>(&got);
  return msg != nullptr && std::holds_alternative<T>(msg->kind);
}

int run(const std::string& url) {
  TestDevice device = make_device(new_ulid());
  std::printf("account %s\ndevice  %s\n", device.account.c_str(), device.device.c_str());
  Dial first = RelayClient::connect(url);
  if (!first.client) {
    std::printf("cannot reach %s: %s\n", url.c_str(), first.error.c_str());
    return 1;
  }
  first.client->send(register_first(device, first.client->nonce()));
  if (!answered_with<ServerMsg::Authed>(*first.client, "create the account:")) return 1;
  first.client.reset();

  Dial second = RelayClient::connect(url);
  if (!second.client) {
    std::printf("cannot reach %s again: %s\n", url.c_str(), second.error.c_str());
    return 1;
  }
  RelayClient& client = *second.client;
  client.send(auth(device, client.nonce()));
  if (!answered_with<ServerMsg::Authed>(client, "sign in again:")) return 1;
  if (!answered_with<ServerMsg::Roster>(client, "the roster that follows:")) return 1;
  client.send(ClientMsg{ClientMsg::RosterReq{1}});
  if (!answered_with<ServerMsg::Roster>(client, "ask for the roster:")) return 1;
  client.send(ClientMsg{ClientMsg::Ping{}});
  if (!answered_with<ServerMsg::Pong>(client, "ping:")) return 1;
  std::printf("the relay at %s works\n", url.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: quorvel-relay-try ws://HOST:PORT/ws\n");
    return 2;
  }
  return run(argv[1]);
}
