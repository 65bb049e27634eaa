// Joiner: the pairing state machine of the new device, whose user typed the
// code. No input or output of its own: the join flow feeds it every pairing
// message from the opener, calls approve once it has accepted the account
// the joiner reports, and carries out the returned outputs in order. It runs
// SPAKE2 role B with the code's secret, proves the code first, checks the
// opener's proof, opens and checks the sealed grant, stops for approval,
// sends its sealed enrolment and hands out the grant on the opener's Done.
//
// Every step but an undecodable message leaves the joiner Closed when it
// fails; a Closed joiner stays closed. A plain value owned by one task; not
// safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "sync/pair/pair_output.h"
#include "sync/pair/session_crypto.h"
#include "sync/pair/spake2.h"

namespace quorvel::sync::pair {

enum class JoinerState : uint8_t { AwaitPake, AwaitConfirm, AwaitGrant, GrantPending, AwaitDone, Closed };

class Joiner {
 public:
  // In AwaitPake; sends nothing yet (the opener speaks first). The
  // enrolment's pubkey must be 32 bytes (Bug otherwise).
  Joiner(uint64_t slot, std::string_view secret, DeviceEnroll enroll);

  Steps on_msg(std::span<const uint8_t> bytes);
  Steps approve();

  JoinerState state() const { return static_cast<JoinerState>(state_.index()); }
  uint64_t slot() const { return slot_; }

 private:
  struct AwaitPake {
    Spake2 spake;
  };
  struct AwaitConfirm {
    SessionKeys keys;
  };
  struct AwaitGrant {
    SessionKeys keys;
  };
  struct GrantPending {
    AccountGrant grant;
    SessionKeys keys;
  };
  struct AwaitDone {
    AccountGrant grant;
  };
  struct Closed {};
  // Indexed like JoinerState.
  using State = std::variant<AwaitPake, AwaitConfirm, AwaitGrant, GrantPending, AwaitDone, Closed>;

  Steps step(PairWire message, State current);

  State state_;
  DeviceEnroll enroll_;
  uint64_t slot_;
};

}  // namespace quorvel::sync::pair
