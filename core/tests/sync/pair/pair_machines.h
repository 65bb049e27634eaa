// Driving the opener and the joiner in the tests: the outputs of a step as
// words, a real pair of machines run to a chosen point, and a hand-held
// other side built from the public SPAKE2 and session functions, so a test
// can send either machine what no real peer would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/pair/joiner.h"
#include "sync/pair/opener.h"
#include "sync/pair/pair_bytes.h"

namespace quorvel::sync::pair::testing {

inline constexpr std::string_view kAccount = "01J0ACC0NT0000000000000000";
inline constexpr std::string_view kDevice = "01J0DEV1CE0000000000000000";
inline constexpr std::string_view kServer = "wss://relay.example:8443";

inline AccountGrant test_grant() {
  return {std::string(kAccount), Bytes(32, 0xA5), std::string(kServer)};
}

inline DeviceEnroll test_enroll() {
  const DeviceKey key = gen_device_key();
  return {std::string(kDevice), bytes_of(key.pubkey)};
}

// One output as a word: "Send(Pake)", "GrantPending", "Register" ...
inline std::string word_of(const PairOutput& output) {
  if (const auto* send = std::get_if<PairOutput::Send>(&output.body)) {
    const auto message = decode_wire(send->bytes);
    if (!message) return "Send(?)";
    static constexpr const char* kNames[] = {"Pake", "Confirm", "Grant", "Enroll", "Done"};
    return std::string("Send(") + kNames[message->body.index()] + ")";
  }
  static constexpr const char* kKinds[] = {"Send", "GrantPending", "Register", "Granted", "Finished"};
  return kKinds[output.body.index()];
}

// The outputs of a step, space-separated, or "error: <its text>".
inline std::string words_of(const Steps& steps) {
  if (!steps) return "error: " + text_of(steps.error());
  std::string out;
  for (const PairOutput& output : *steps) {
    if (!out.empty()) out += ' ';
    out += word_of(output);
  }
  return out;
}

// The bytes of the i-th output, which must be a Send.
inline Bytes sent(const Steps& steps, size_t i) {
  if (!steps || steps->size() <= i) return {};
  const auto* send = std::get_if<PairOutput::Send>(&(*steps)[i].body);
  return send ? send->bytes : Bytes{};
}

inline Bytes wire(PairWire::Body body) { return encode_wire({std::move(body)}); }

// The other side of a pairing held by the test: SPAKE2 in the given role
// and, once finished, the three keys.
struct HandSide {
  Spake2 spake;
  std::optional<SessionKeys> keys;

  HandSide(Spake2Role role, uint64_t slot, std::string_view secret) {
    const Identities ids = identities(slot);
    spake = spake2_start(role, bytes_of(secret), ids.opener, ids.joiner);
  }
  Bytes pake() const { return wire(PairWire::Pake{bytes_of(spake.message())}); }
  // Finishes with the peer's Pake message bytes; false when refused.
  bool finish(const Bytes& peer_pake_wire) {
    const auto message = decode_wire(peer_pake_wire);
    if (!message) return false;
    const auto* pake = std::get_if<PairWire::Pake>(&message->body);
    if (pake == nullptr) return false;
    Spake2 taken = std::move(spake);
    auto shared = spake2_finish(std::move(taken), pake->msg);
    if (!shared) return false;
    keys = session_keys(shared->bytes);
    return true;
  }
  Bytes confirm_as_joiner() const { return wire(PairWire::Confirm{bytes_of(confirm_mac(keys->joiner_confirm.bytes))}); }
  Bytes confirm_as_opener() const { return wire(PairWire::Confirm{bytes_of(confirm_mac(keys->opener_confirm.bytes))}); }
  Bytes sealed(uint64_t slot, std::string_view direction, const Bytes& plain) const {
    return seal_session(keys->session.bytes, slot, direction, plain);
  }
};

}  // namespace quorvel::sync::pair::testing
