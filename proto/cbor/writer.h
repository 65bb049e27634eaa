// Appending CBOR items to a growing byte buffer, in the one form this system
// writes: shortest heads, definite lengths, no tags, floats as 8-byte
// doubles. Records are written by their own code as maps of their field
// names in declaration order, with these functions. Pure functions over the
// caller's buffer; safe on any thread for distinct buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::cbor {

void write_unsigned(std::vector<uint8_t>& out, uint64_t value);
// Major type 0 for 0 and above, major type 1 below.
void write_int(std::vector<uint8_t>& out, int64_t value);
// The text's bytes unchanged; the caller holds them to be UTF-8.
void write_text(std::vector<uint8_t>& out, std::string_view text);
void write_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void write_bool(std::vector<uint8_t>& out, bool value);
void write_null(std::vector<uint8_t>& out);
// Always the 8-byte form (0xFB), whatever the value.
void write_double(std::vector<uint8_t>& out, double value);
// Heads of definite-length containers; the caller then writes `count`
// elements (for a map: `count` key/value pairs).
void write_array_head(std::vector<uint8_t>& out, uint64_t count);
void write_map_head(std::vector<uint8_t>& out, uint64_t count);

}  // namespace quorvel::cbor
