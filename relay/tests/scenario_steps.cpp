/*
 * Plays a device's side of the relay protocol for the tests: it dials, sends a message, then reads
 * the answers in the order the relay gives them. Online carries the state between steps, since
 * sign_in and add_device store the newest roster in it and add_device looks at reads_rosters to
 * know which answers to wait for. Failures are recorded without ending the test, so a step returns
 * what it has so far, and a failed dial leaves the client null. The expect helpers take messages
 * off the connection, so whatever arrives earlier has to be read before a later message can be
 * checked.
 */
#include "scenario_steps.h"

#include <gtest/gtest.h>

namespace quorvel::relay::testing {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;

Online create_account(const std::string& url, const std::optional<std::string>& ca_file,
                      const std::optional<TestDevice>& as) {
  Online out;
  out.device = as ? *as : make_device(new_ulid());
  Dial dial = RelayClient::connect(url, ca_file);
  if (!dial.client) {
    ADD_FAILURE() << "dial: " << dial.error;
    return out;
  }
  out.client = std::move(dial.client);
  // The registration is made with this connection's own nonce, so it can only be built once the
  // dial has succeeded.
  out.client->send(register_first(out.device, out.client->nonce()));
  out.client->expect<ServerMsg::Authed>();
  return out;
}

Online sign_in(const std::string& url, const TestDevice& device, const std::optional<std::string>& ca_file) {
  Online out;
  out.device = device;
  Dial dial = RelayClient::connect_authed(url, device, ca_file);
  if (!dial.client) {
    ADD_FAILURE() << "sign in: " << dial.error;
    return out;
  }
  out.client = std::move(dial.client);
  // add_device relies on this flag to read the pushed roster that precedes Registered; an Online
  // from create_account leaves it false and gets none.
  out.reads_rosters = true;
  // The number of Peers is not known beforehand, so the roster marks the end of the greeting. With
  // two other devices online, two Peers fill peers_online and the third message returns. A Peer
  // going offline, or a roster that answers a request, falls through to the failure below.
  for (;;) {
    Received got = out.client->recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    if (msg != nullptr) {
      if (auto* peer = std::get_if<ServerMsg::Peer>(&msg->kind); peer && peer->online) {
        out.peers_online.insert(peer->device);
        continue;
      }
      if (auto* roster = std::get_if<ServerMsg::Roster>(&msg->kind); roster && !roster->request) {
        out.roster = *roster;
        return out;
      }
    }
    ADD_FAILURE() << "expected Peer or Roster after Authed, got " << describe(got);
    return out;
  }
}

TestDevice add_device(const std::string& url, Online& opener, const std::optional<std::string>& ca_file,
                      const std::optional<TestDevice>& as) {
  TestDevice added = as ? *as : make_device(opener.device.account);
  opener->send(ClientMsg{ClientMsg::PairOpen{}});
  auto slot = opener->expect<ServerMsg::PairSlot>();
  if (!slot) return added;
  // This connection has to stay open until the end of the function: a joiner that goes away ends
  // the pairing with Left, and the Closed checked below would have nobody to hear it.
  Dial joiner = RelayClient::connect(url, ca_file);
  if (!joiner.client) {
    ADD_FAILURE() << "joiner: " << joiner.error;
    return added;
  }
  joiner.client->send(ClientMsg{ClientMsg::PairJoin{slot->slot}});
  auto joined = opener->expect<ServerMsg::PairPeer>();
  EXPECT_TRUE(joined && joined->event == PairEvent::Joined);
  opener->send(register_device(opener.device, added));
  // The new roster is pushed to the account before the opener hears that
  // the registration is done.
  if (opener.reads_rosters) opener.roster = expect_pushed_roster(*opener);
  auto registered = opener->expect<ServerMsg::Registered>();
  EXPECT_TRUE(registered && registered->device == added.device);
  opener->send(ClientMsg{ClientMsg::PairClose{slot->slot}});
  // Reading Closed on the joiner's side shows that the relay has handled PairClose, so the pairing
  // is over when the step returns.
  auto closed = joiner.client->expect<ServerMsg::PairPeer>();
  EXPECT_TRUE(closed && closed->event == PairEvent::Closed);
  return added;
}

void expect_peer(RelayClient& client, const std::string& device, bool online, Millis limit) {
  auto peer = client.expect<ServerMsg::Peer>(limit);
  if (!peer) return;
  EXPECT_EQ(peer->device, device);
  EXPECT_EQ(peer->online, online);
}

std::optional<ServerMsg::Roster> expect_pushed_roster(RelayClient& client) {
  auto roster = client.expect<ServerMsg::Roster>();
  if (roster) {
    EXPECT_FALSE(roster->request.has_value()) << "a pushed roster answers no request";
  }
  return roster;
}

void expect_ack(RelayClient& client, uint64_t n) {
  auto ack = client.expect<ServerMsg::Ack>();
  if (ack) {
    EXPECT_EQ(ack->n, n);
  }
}

void expect_nack(RelayClient& client, uint64_t n, const std::string& code) {
  auto nack = client.expect<ServerMsg::Nack>();
  if (!nack) return;
  EXPECT_EQ(nack->n, n);
  EXPECT_EQ(nack->code, code);
}

void expect_deliver(RelayClient& client, const std::string& from, const std::string& to,
                    const std::vector<uint8_t>& blob) {
  auto got = client.expect<ServerMsg::Deliver>();
  if (!got) return;
  EXPECT_EQ(got->from, from);
  EXPECT_EQ(got->to, to);
  // Compared without printing: a blob may be 256 KiB.
  EXPECT_EQ(got->blob.size(), blob.size());
  EXPECT_TRUE(got->blob == blob) << "the blob delivered is not the one sent";
}

void expect_pair_msg(RelayClient& client, uint64_t slot, const std::vector<uint8_t>& blob) {
  auto got = client.expect<ServerMsg::PairMsg>();
  if (!got) return;
  EXPECT_EQ(got->slot, slot);
  EXPECT_EQ(got->blob, blob);
}

void expect_pair_peer(RelayClient& client, PairEvent event) {
  auto got = client.expect<ServerMsg::PairPeer>();
  if (got) {
    EXPECT_EQ(got->event, event) << sync_proto::pair_event_name(got->event);
  }
}

void expect_err(RelayClient& client, const std::string& code) {
  auto err = client.expect<ServerMsg::Err>();
  if (err) {
    EXPECT_EQ(err->code, code) << err->msg;
  }
}

uint64_t send_until_busy(RelayClient& sender, const std::function<ClientMsg(uint64_t n)>& make, uint64_t most) {
  uint64_t acked = 0;
  // Waiting for each answer keeps acked equal to the last n accepted: if n = 5 is refused, 4 is
  // returned. A Peer or Deliver reaching the sender in between counts as a wrong answer, so the
  // sender's connection must be quiet beforehand.
  for (uint64_t n = 1; n <= most; ++n) {
    sender.send(make(n));
    Received got = sender.recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    if (msg == nullptr) {
      ADD_FAILURE() << "expected Ack or Nack, got " << describe(got);
      return acked;
    }
    if (auto* nack = std::get_if<ServerMsg::Nack>(&msg->kind)) {
      // A Nack with another code fails the test but still ends the loop, and the count stays that
      // of the Sends accepted before it.
      EXPECT_EQ(nack->code, "busy");
      return acked;
    }
    if (!std::holds_alternative<ServerMsg::Ack>(msg->kind)) {
      ADD_FAILURE() << "expected Ack or Nack, got " << describe(got);
      return acked;
    }
    ++acked;
  }
  ADD_FAILURE() << "the queue never filled";
  return acked;
}

ClientMsg send_msg(uint64_t n, const std::string& to, sync_proto::Lane lane, size_t blob_bytes, uint8_t fill) {
  return ClientMsg{ClientMsg::Send{n, to, lane, std::vector<uint8_t>(blob_bytes, fill)}};
}

}  // namespace quorvel::relay::testing
