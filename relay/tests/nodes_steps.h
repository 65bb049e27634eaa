// Steps of the scenarios that run over several relay nodes, beside those
// of scenario_steps.h: a device coming online with both sides of its
// arrival checked, the answers of many Sends read at once, and messages
// read as a set where they come from two nodes whose order is not promised.
//
// Every step fails the current test (GTest) when the relay answers other
// than a device expects, and says what came instead.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scenario_steps.h"
#include "support/relay_client.h"
#include "sync_proto/server_msg.h"

namespace quorvel::relay::testing {

// Signs `device` in at `url` and checks its arrival: the greeting names as
// online exactly the devices of `others` (which may be on any node), and
// each of them hears that `device` came online.
Online come_online(const std::string& url, const TestDevice& device,
                   const std::vector<const Online*>& others);

// A blob of `bytes` bytes (at least 8) that carries `n` in its first eight,
// so that a recipient can tell which Send it came from.
std::vector<uint8_t> numbered_blob(uint64_t n, size_t bytes = 16);
// The number that numbered_blob() put in; 0 for a shorter blob.
uint64_t number_of(const std::vector<uint8_t>& blob);

// A Send of a numbered blob (numbered by `n`).
sync_proto::ClientMsg numbered_send(uint64_t n, const std::string& to, sync_proto::Lane lane,
                                    size_t bytes = 16);

// The answers to `count` Sends as they come, in whatever order: n -> ""
// for an Ack, the code of a Nack. A second answer to one n, or a message
// that is neither, fails the test.
std::map<uint64_t, std::string> read_answers(RelayClient& client, size_t count,
                                             Millis limit = kReplyLimit);

// The next `count` messages, all within `limit`; fewer (and a failure)
// when the connection ends or time runs out first.
std::vector<sync_proto::ServerMsg> collect(RelayClient& client, size_t count,
                                           Millis limit = kReplyLimit);

// A message in full, for comparing messages as a set and for failure
// messages: "Peer(01H…, offline)", "Roster(-, 3, [01H… admin, 01H…])" …
std::string show(const sync_proto::ServerMsg& msg);
std::multiset<std::string> shown(const std::vector<sync_proto::ServerMsg>& msgs);

// The messages a device hears of these kinds, for building expected sets.
sync_proto::ServerMsg peer_msg(const std::string& device, bool online);
sync_proto::ServerMsg pushed_roster_msg(uint64_t revision,
                                        std::vector<sync_proto::RosterEntry> devices);

}  // namespace quorvel::relay::testing
