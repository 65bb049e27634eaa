/*
 * Renders one pairing output as text by visiting its variant. A Send is decoded again and a
 * Granted is passed on, so both lean on the debug_form overloads of the wire types.
 */
#include "sync/pair/pair_output.h"

#include <fmt/format.h>

namespace quorvel::sync::pair {
namespace {

// Two lowercase digits per byte: 0A FF gives "0aff", and a 32-byte key gives 64 characters.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string debug_form(const PairOutput& output) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, PairOutput::Send>) {
          const auto message = decode_wire(o.bytes);
          // Bytes that do not decode still get a form, by length alone.
          if (!message) return fmt::format("Send({} bytes)", o.bytes.size());
          return fmt::format("Send({})", debug_form(*message));
        } else if constexpr (std::is_same_v<O, PairOutput::GrantPending>) {
          return fmt::format("GrantPending {{ account_id: {:?} }}", o.account_id);
        } else if constexpr (std::is_same_v<O, PairOutput::Register>) {
          return fmt::format("Register {{ device_id: {:?}, pubkey: {} }}", o.device_id, hex(o.pubkey));
        } else if constexpr (std::is_same_v<O, PairOutput::Granted>) {
          return fmt::format("Granted({})", debug_form(o.grant));
        } else {
          // Catches whatever is not named above, so a new alternative needs its own branch.
          return "Finished";
        }
      },
      output.body);
}

}  // namespace quorvel::sync::pair
