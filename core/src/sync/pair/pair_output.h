// PairOutput: what one step of the opener or the joiner asks its driver to
// do, in order; and Steps, a step's outputs or its error. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/or_error.h"
#include "sync/pair/pair_error.h"
#include "sync/pair/pair_wire.h"

namespace quorvel::sync::pair {

struct PairOutput {
  // Carry these bytes (an encoded PairWire) to the other device.
  struct Send {
    std::vector<uint8_t> bytes;
    bool operator==(const Send&) const = default;
  };
  // The joiner holds a checked grant for this account and waits for approve.
  struct GrantPending {
    std::string account_id;
    bool operator==(const GrantPending&) const = default;
  };
  // The opener asks the server to register this device in the account.
  struct Register {
    std::string device_id;
    std::array<uint8_t, 32> pubkey{};
    bool operator==(const Register&) const = default;
  };
  // The joiner's pairing succeeded; it hands out the account material.
  struct Granted {
    AccountGrant grant;
    bool operator==(const Granted&) const = default;
  };
  // The opener's pairing succeeded.
  struct Finished {
    bool operator==(const Finished&) const = default;
  };

  using Body = std::variant<Send, GrantPending, Register, Granted, Finished>;
  Body body;

  bool operator==(const PairOutput&) const = default;
};

using Steps = OrError<std::vector<PairOutput>, PairError>;

// The variant name and its fields, for internal-error texts; a Send shows
// the message it carries, a Granted its grant without k_acc.
std::string debug_form(const PairOutput& output);

}  // namespace quorvel::sync::pair
