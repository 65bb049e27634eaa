// The steps that the relay's scenario tests string together: a new account
// with its first device online, a device signing in (with the presence
// and roster that greet it), a second device added through a pairing, and
// the messages that a test checks in passing.
//
// Every step fails the current test (GTest) when the relay answers other
// than a device expects, and says what came instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/relay_client.h"
#include "support/test_device.h"

namespace quorvel::relay::testing {

// A device with an open, authenticated connection.
struct Online {
  TestDevice device;
  std::unique_ptr<RelayClient> client;
  // What greeted it after Authed: the devices reported online, and the
  // roster (a device that signs in reads rosters).
  std::set<std::string> peers_online;
  std::optional<sync_proto::ServerMsg::Roster> roster;
  // Signed in with "device_roster_v1": the relay pushes it every new roster.
  bool reads_rosters = false;

  RelayClient& operator*() const { return *client; }
  RelayClient* operator->() const { return client.get(); }
};

// `ca_file`, in the steps that dial, is the certificate that a wss://
// relay's is checked against (RelayClient::connect).

// Creates an account whose first device comes online through RegisterFirst
// (no capabilities, so no roster follows). `as`: the device to register
// (a space's own id and key), else a new one.
Online create_account(const std::string& url, const std::optional<std::string>& ca_file = std::nullopt,
                      const std::optional<TestDevice>& as = std::nullopt);

// Signs `device` in with Auth and reads its greeting: Authed, a Peer for
// each other device online, then the account's roster.
Online sign_in(const std::string& url, const TestDevice& device,
               const std::optional<std::string>& ca_file = std::nullopt);

// Adds a new device to the opener's account through a pairing: PairOpen,
// a PairJoin from a connection that never signs in, RegisterDevice,
// PairClose. Reads every answer the opener gets, the pushed roster
// included (stored in opener.roster), and returns the registered device,
// which is not connected: `as`, or a new device.
TestDevice add_device(const std::string& url, Online& opener,
                      const std::optional<std::string>& ca_file = std::nullopt,
                      const std::optional<TestDevice>& as = std::nullopt);

// Reads a Peer for `device` going online or offline.
void expect_peer(RelayClient& client, const std::string& device, bool online, Millis limit = kReplyLimit);

// Reads a roster pushed without a request, and returns it.
std::optional<sync_proto::ServerMsg::Roster> expect_pushed_roster(RelayClient& client);

// Read the next message as this Ack, Nack or Deliver.
void expect_ack(RelayClient& client, uint64_t n);
void expect_nack(RelayClient& client, uint64_t n, const std::string& code);
void expect_deliver(RelayClient& client, const std::string& from, const std::string& to,
                    const std::vector<uint8_t>& blob);

// The four ways a pairing ends, and what the other side hears.
struct PairEndCase {
  const char* name;
  bool by_opener;
  bool by_close;  // PairClose; otherwise the connection goes away
  sync_proto::PairEvent heard;
};
inline constexpr PairEndCase kPairEndCases[] = {
    {"the joiner closes", false, true, sync_proto::PairEvent::Closed},
    {"the opener closes", true, true, sync_proto::PairEvent::Closed},
    {"the joiner goes away", false, false, sync_proto::PairEvent::Left},
    {"the opener goes away", true, false, sync_proto::PairEvent::Left},
};

// Read the next message as this PairMsg or PairPeer.
void expect_pair_msg(RelayClient& client, uint64_t slot, const std::vector<uint8_t>& blob);
void expect_pair_peer(RelayClient& client, sync_proto::PairEvent event);

// Reads an Err with this code.
void expect_err(RelayClient& client, const std::string& code);

// Sends the messages `make` builds for n = 1, 2, ... one at a time, each
// answered before the next, until one is refused "busy" (or `most` were
// sent): how many were acknowledged before it. Any other answer fails the
// test, as does no "busy" at all.
uint64_t send_until_busy(RelayClient& sender, const std::function<sync_proto::ClientMsg(uint64_t n)>& make,
                         uint64_t most = 600);

// A Send of `blob` bytes filled with `fill`.
sync_proto::ClientMsg send_msg(uint64_t n, const std::string& to, sync_proto::Lane lane,
                               size_t blob_bytes = 16, uint8_t fill = 0xAB);

}  // namespace quorvel::relay::testing
