/*
 * Scenario steps that put numbered Sends on relay connections and turn what comes back into values
 * a test can compare. A Send's number is also written into its blob, so an Ack, a Nack or a
 * Deliver can be traced to the Send behind it. Both reading loops fix one deadline at the start
 * and give each recv only what remains of it. A result that is no server message ends them early
 * with a partial result. Failures here are recorded without stopping the test, so callers run on
 * and must cope with short results.
 */
#include "nodes_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace quorvel::relay::testing {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kNumberBytes = 8;

// The floor of 1 also covers a deadline already passed and a fraction that the cast truncates to
// zero. A reading loop can therefore overrun its limit slightly, by up to 1 for each further recv.
Millis left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left < Millis(1) ? Millis(1) : left;
}

}  // namespace

Online come_online(const std::string& url, const TestDevice& device,
                   const std::vector<const Online*>& others) {
  Online out = sign_in(url, device);
  // As a set, the expectation ignores the order of `others` and a device listed twice.
  std::set<std::string> expected;
  for (const Online* other : others) expected.insert(other->device.device);
  EXPECT_EQ(out.peers_online, expected) << "the devices that greeted " << device.device;
  for (const Online* other : others) {
    // An entry without a client still counts in the greeting checked above; there is just no
    // connection on which to hear the arrival.
    if (other->client) expect_peer(**other, device.device, true);
  }
  return out;
}

std::vector<uint8_t> numbered_blob(uint64_t n, size_t bytes) {
  // The filler depends on n too: 1 gives 38, and 10 gives 317, cut to 61. Numbers that differ
  // modulo 256 get different filler, since 31 is odd.
  std::vector<uint8_t> blob(std::max(bytes, kNumberBytes), static_cast<uint8_t>(n * 31 + 7));
  // Lowest byte first: 0x0102 is stored as 02 01 and six zeros. number_of() must read in the same
  // order.
  for (size_t i = 0; i < kNumberBytes; ++i) blob[i] = static_cast<uint8_t>(n >> (8 * i));
  return blob;
}

uint64_t number_of(const std::vector<uint8_t>& blob) {
  if (blob.size() < kNumberBytes) return 0;
  uint64_t n = 0;
  // The cast comes before the shift because a uint8_t would otherwise be promoted to int, too
  // narrow for shifts of up to 56 bits.
  for (size_t i = 0; i < kNumberBytes; ++i) n |= static_cast<uint64_t>(blob[i]) << (8 * i);
  return n;
}

ClientMsg numbered_send(uint64_t n, const std::string& to, sync_proto::Lane lane, size_t bytes) {
  return ClientMsg{ClientMsg::Send{n, to, lane, numbered_blob(n, bytes)}};
}

std::map<uint64_t, std::string> read_answers(RelayClient& client, size_t count, Millis limit) {
  std::map<uint64_t, std::string> answers;
  const auto deadline = Clock::now() + limit;
  for (size_t i = 0; i < count; ++i) {
    Received got = client.recv(left_until(deadline));
    const auto* msg = std::get_if<ServerMsg>(&got);
    if (msg == nullptr) {
      ADD_FAILURE() << "expected the answer of a Send, got " << describe(got) << " after " << i
                    << " of " << count;
      return answers;
    }
    uint64_t n = 0;
    std::string code;
    if (const auto* ack = std::get_if<ServerMsg::Ack>(&msg->kind)) {
      n = ack->n;
    } else if (const auto* nack = std::get_if<ServerMsg::Nack>(&msg->kind)) {
      n = nack->n;
      code = nack->code;
    } else {
      ADD_FAILURE() << "expected Ack or Nack, got " << show(*msg);
      // The stray message has used up one of the `count` turns, so a real answer may remain unread
      // on the connection.
      continue;
    }
    // emplace keeps the first answer, so the map ends up with fewer than `count` entries after a
    // duplicate.
    if (!answers.emplace(n, code).second)
      ADD_FAILURE() << "a second answer to Send " << n << ": " << show(*msg);
  }
  return answers;
}

std::vector<ServerMsg> collect(RelayClient& client, size_t count, Millis limit) {
  std::vector<ServerMsg> out;
  const auto deadline = Clock::now() + limit;
  while (out.size() < count) {
    Received got = client.recv(left_until(deadline));
    auto* msg = std::get_if<ServerMsg>(&got);
    if (msg == nullptr) {
      std::ostringstream had;
      for (const auto& m : out) had << " " << show(m);
      ADD_FAILURE() << "expected " << count << " messages, got " << describe(got) << " after"
                    << had.str();
      return out;
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

// Kinds without a branch show their name alone, and a Deliver shows its blob's number and size but
// not its filler. Messages that differ only in what is left out compare equal in shown().
std::string show(const ServerMsg& msg) {
  std::ostringstream out;
  out << sync_proto::kind_name(msg);
  if (const auto* peer = std::get_if<ServerMsg::Peer>(&msg.kind)) {
    out << "(" << peer->device << ", " << (peer->online ? "online" : "offline") << ")";
  } else if (const auto* roster = std::get_if<ServerMsg::Roster>(&msg.kind)) {
    out << "(" << (roster->request ? std::to_string(*roster->request) : "-") << ", "
        << roster->revision << ", [";
    for (size_t i = 0; i < roster->devices.size(); ++i) {
      out << (i ? ", " : "") << roster->devices[i].device
          << (roster->devices[i].admin ? " admin" : "");
    }
    out << "])";
  } else if (const auto* ok = std::get_if<ServerMsg::DeviceAdminOk>(&msg.kind)) {
    out << "(" << ok->target << ", " << sync_proto::device_action_name(ok->action) << ")";
  } else if (const auto* deliver = std::get_if<ServerMsg::Deliver>(&msg.kind)) {
    out << "(" << deliver->from << " -> " << deliver->to << ", Send " << number_of(deliver->blob)
        << ", " << deliver->blob.size() << " bytes)";
  } else if (const auto* ack = std::get_if<ServerMsg::Ack>(&msg.kind)) {
    out << "(" << ack->n << ")";
  } else if (const auto* nack = std::get_if<ServerMsg::Nack>(&msg.kind)) {
    out << "(" << nack->n << ", " << nack->code << ")";
  } else if (const auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) {
    out << "(" << err->code << ")";
  } else if (const auto* pair = std::get_if<ServerMsg::PairPeer>(&msg.kind)) {
    out << "(" << sync_proto::pair_event_name(pair->event) << ")";
  }
  return out.str();
}

// A multiset ignores order but still counts repeats, so a message delivered twice does not match
// one expected once.
std::multiset<std::string> shown(const std::vector<ServerMsg>& msgs) {
  std::multiset<std::string> out;
  for (const auto& msg : msgs) out.insert(show(msg));
  return out;
}

ServerMsg peer_msg(const std::string& device, bool online) {
  return ServerMsg{ServerMsg::Peer{device, online}};
}

ServerMsg pushed_roster_msg(uint64_t revision, std::vector<sync_proto::RosterEntry> devices) {
  // The empty request number is what show() prints as "-". Entries are shown in the order given,
  // so `devices` must follow the relay's order.
  return ServerMsg{ServerMsg::Roster{std::nullopt, revision, std::move(devices)}};
}

}  // namespace quorvel::relay::testing
