// Account creation and signing in: what a new or returning device is
// answered, and every way a signature or an id can be wrong.
#include <functional>

#include "scenario_fixture.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

class Accounts : public RelayScenario {};

TEST_F(Accounts, ANewAccountSignsInAgainWithItsRoster) {
  start();
  Online first = create_account(url());
  first->expect_silence();  // no roster without the capability

  // The device signs in again while its first connection is still open; the last check of this
  // test needs that overlap.
  Online again = sign_in(url(), first.device);
  EXPECT_TRUE(again.peers_online.empty());
  ASSERT_TRUE(again.roster);
  EXPECT_EQ(again.roster->revision, 1u);
  EXPECT_EQ(again.roster->devices, (std::vector<sync_proto::RosterEntry>{{first.device.device, true}}));
  // The newer session of the device replaces the older one.
  EXPECT_EQ(first->expect_closed(), 1008);
}

// A case starts from a registration that would be accepted and spoils one part of it, so the
// expected code can be put down to that part.
struct CreationCase {
  const char* name;
  // Builds the RegisterFirst of `fresh` given the connection's nonce and a
  // device of an account that exists already.
  std::function<ClientMsg(TestDevice fresh, const std::vector<uint8_t>& nonce, const TestDevice& existing)> make;
  const char* code;
};

TEST_F(Accounts, RefusedCreationsLeaveTheConnectionUsable) {
  start();
  Online existing = create_account(url());
  const CreationCase cases[] = {
      {"signature over another nonce",
       [](TestDevice d, const auto&, const auto&) { return register_first(d, std::vector<uint8_t>(32, 7)); },
       "auth_failed"},
      {"signed by another key",
       [](TestDevice d, const auto& nonce, const auto&) {
         TestDevice other = make_device(d.account);
         auto msg = register_first(d, nonce);
         // The payload is the right one for d, with its nonce, ids and public key. Just the
         // signing key differs, so the refusal has to come from checking the signature.
         std::get<ClientMsg::RegisterFirst>(msg.kind).sig =
             sign(other, sync_proto::register_first_sig_payload(nonce, d.account, d.device, d.pubkey));
         return msg;
       },
       "auth_failed"},
      {"an account that exists",
       [](TestDevice d, const auto& nonce, const TestDevice& e) {
         // Changed before the message is built, so that the message is signed for the existing
         // account and the signature does not fail first.
         d.account = e.account;
         return register_first(d, nonce);
       },
       "not_first"},
      {"a device id of another account",
       [](TestDevice d, const auto& nonce, const TestDevice& e) {
         // The account id stays new, so only the device id clashes: device ids are unique across
         // accounts.
         d.device = e.device;
         return register_first(d, nonce);
       },
       "device_id_taken"},
      {"a malformed account id",
       [](TestDevice d, const auto& nonce, const auto&) {
         d.account = "not-an-id";
         return register_first(d, nonce);
       },
       "bad_request"},
      {"a short public key",
       [](TestDevice d, const auto& nonce, const auto&) {
         auto msg = register_first(d, nonce);
         // Cut after signing, so the signature no longer fits either, yet the answer has to be
         // bad_request and not auth_failed: the malformed key is reported first.
         std::get<ClientMsg::RegisterFirst>(msg.kind).pubkey.resize(31);
         return msg;
       },
       "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dial dial = RelayClient::connect(url());
    ASSERT_TRUE(dial.client) << dial.error;
    dial.client->send(c.make(make_device(new_ulid()), dial.client->nonce(), existing.device));
    expect_err(*dial.client, c.code);
    dial.client->send(ClientMsg{ClientMsg::Ping{}});
    dial.client->expect<ServerMsg::Pong>();
  }
}

// There is no code field because these refusals must read the same: the answer does not tell an
// unknown device from a bad signature.
struct SignInCase {
  const char* name;
  std::function<ClientMsg(const TestDevice& known, const std::vector<uint8_t>& nonce)> make;
};

TEST_F(Accounts, RefusedSignInsAreAuthFailed) {
  start();
  Online known = create_account(url());
  // Kept for the case that signs with the right key and ids over a nonce the new connection did
  // not issue.
  std::vector<uint8_t> earlier_nonce = known->nonce();
  const SignInCase cases[] = {
      {"an unknown device", [](const TestDevice& k, const auto& nonce) { return auth(make_device(k.account), nonce); }},
      {"another account's id",
       [](const TestDevice& k, const auto& nonce) {
         TestDevice d = k;
         d.account = new_ulid();
         return auth(d, nonce);
       }},
      {"signed by another key",
       [](const TestDevice& k, const auto& nonce) {
         // A new key under the known device's id: the signature is good in itself, but not by the
         // key registered for that id.
         TestDevice d = make_device(k.account);
         d.device = k.device;
         return auth(d, nonce);
       }},
      {"signed over an earlier connection's nonce",
       [&](const TestDevice& k, const auto&) { return auth(k, earlier_nonce); }},
      {"an id in lower case",
       [](const TestDevice& k, const auto& nonce) {
         TestDevice d = k;
         // Ids must match in case too. The cast to unsigned char is needed because std::tolower is
         // undefined for negative values other than EOF.
         for (char& ch : d.device) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return auth(d, nonce);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dial dial = RelayClient::connect(url());
    ASSERT_TRUE(dial.client) << dial.error;
    dial.client->send(c.make(known.device, dial.client->nonce()));
    expect_err(*dial.client, "auth_failed");
  }
  known->expect_silence();  // still signed in, and nobody came online
}

TEST_F(Accounts, NothingButPairingAndPingBeforeSigningIn) {
  start();
  Dial dial = RelayClient::connect(url());
  ASSERT_TRUE(dial.client) << dial.error;
  RelayClient& client = *dial.client;
  // A nack must echo the number of its own request, 4 here and 9 for the roster request below.
  client.send(send_msg(4, "*", sync_proto::Lane::Mail));
  auto nack = client.expect<ServerMsg::Nack>();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->n, 4u);
  EXPECT_EQ(nack->code, "auth_required");
  client.send(ClientMsg{ClientMsg::RosterReq{9}});
  auto roster_nack = client.expect<ServerMsg::RosterNack>();
  ASSERT_TRUE(roster_nack);
  EXPECT_EQ(roster_nack->n, 9u);
  // PairOpen carries no number that could be echoed, so its refusal comes as an Err.
  client.send(ClientMsg{ClientMsg::PairOpen{}});
  expect_err(client, "auth_required");
  client.send(ClientMsg{ClientMsg::Ping{}});
  client.expect<ServerMsg::Pong>();
}

TEST_F(Accounts, ADeviceThatReconnectsTooOftenIsBusy) {
  // The window is far longer than the test should take, so no session drops out of the count: the
  // creation is 1, the two sign-ins are 2 and 3, and the next is over the limit.
  start({{"sessions_per_window", 3}, {"session_rate_window_ms", 60'000}});
  Online first = create_account(url());  // the first of three sessions
  first.client.reset();
  // Each result is dropped at once, which ends its connection: the limit counts sessions begun,
  // not sessions open.
  for (int i = 0; i < 2; ++i) sign_in(url(), first.device);
  Dial dial = RelayClient::connect(url());
  ASSERT_TRUE(dial.client) << dial.error;
  dial.client->send(auth(first.device, dial.client->nonce()));
  expect_err(*dial.client, "busy");
  dial.client->expect_closed();
  // Another device of another account is not held back.
  Online other = create_account(url());
  other->send(ClientMsg{ClientMsg::Ping{}});
  other->expect<ServerMsg::Pong>();
}

}  // namespace
}  // namespace quorvel::relay::testing
