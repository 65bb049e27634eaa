// Opener: the pairing state machine of a device already in the account,
// adding a new one. No input or output of its own: the server session calls
// it when a joiner enters the slot, for every pairing message from the
// joiner and when the server has registered the new device, and carries out
// the returned outputs in order. It runs SPAKE2 role A with the code's
// secret, hands over the sealed grant only after the joiner's confirmation
// MAC checks out, and asks for registration only after the sealed enrolment
// opens and passes its checks.
//
// Every step but an undecodable message leaves the opener Closed when it
// fails; a Closed opener stays closed (a new attempt needs a new slot). A
// plain value owned by one task; not safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "sync/pair/pair_output.h"
#include "sync/pair/session_crypto.h"
#include "sync/pair/spake2.h"

namespace quorvel::sync::pair {

enum class OpenerState : uint8_t { AwaitJoin, AwaitPake, AwaitConfirm, AwaitEnroll, AwaitRegistered, Closed };

class Opener {
 public:
  // In AwaitJoin. The grant's k_acc must be 32 bytes (Bug otherwise); the
  // secret is the code's eight canonical characters.
  Opener(uint64_t slot, std::string_view secret, AccountGrant grant);

  Steps on_joined();
  Steps on_msg(std::span<const uint8_t> bytes);
  Steps on_registered();

  OpenerState state() const { return static_cast<OpenerState>(state_.index()); }
  uint64_t slot() const { return slot_; }

 private:
  struct AwaitJoin {
    Spake2 spake;
  };
  struct AwaitPake {
    Spake2 spake;
  };
  struct AwaitConfirm {
    SessionKeys keys;
  };
  struct AwaitEnroll {
    SessionKeys keys;
  };
  struct AwaitRegistered {};
  struct Closed {};
  // Indexed like OpenerState.
  using State = std::variant<AwaitJoin, AwaitPake, AwaitConfirm, AwaitEnroll, AwaitRegistered, Closed>;

  Steps step(PairWire message, State current);

  State state_;
  AccountGrant grant_;
  uint64_t slot_;
};

}  // namespace quorvel::sync::pair
