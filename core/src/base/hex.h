// Bytes as lower-case hex and back: the form of keys in sync_meta and of
// digests. Pure; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// Two lower-case hex digits per byte, in order, no separators.
std::string hex_lower(std::span<const unsigned char> bytes);

// Exactly 64 hex digits of either case into 32 bytes (the first digit of
// each pair is the high half); nullopt for any other text. Callers word
// the refusal for their own readers.
std::optional<std::array<unsigned char, 32>> parse_hex32(std::string_view text);

}  // namespace quorvel
