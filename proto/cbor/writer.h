// Appending CBOR items to a growing byte buffer, in the one form this system
// writes: shortest heads, definite lengths, no tags, floats as 8-byte
// doubles. Records are written by their own code as maps of their field
// names in declaration order, with these functions. Pure functions over the
// caller's buffer; safe on any thread for distinct buffers.
//
// Every function also takes a ByteCounter in place of the buffer: it adds up
// the bytes the same write would append, so that code written once over
// either sink can measure a record without allocating.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cbor/head.h"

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

// The length of what would have been written.
struct ByteCounter {
  size_t bytes = 0;
};

inline void write_unsigned(ByteCounter& out, uint64_t value) {
  out.bytes += shortest_head_size(value);
}
inline void write_int(ByteCounter& out, int64_t value) {
  out.bytes +=
      shortest_head_size(value >= 0 ? static_cast<uint64_t>(value) : ~static_cast<uint64_t>(value));
}
inline void write_text(ByteCounter& out, std::string_view text) {
  out.bytes += shortest_head_size(text.size()) + text.size();
}
inline void write_bytes(ByteCounter& out, std::span<const uint8_t> bytes) {
  out.bytes += shortest_head_size(bytes.size()) + bytes.size();
}
inline void write_bool(ByteCounter& out, bool) { out.bytes += 1; }
inline void write_null(ByteCounter& out) { out.bytes += 1; }
inline void write_double(ByteCounter& out, double) { out.bytes += 9; }
inline void write_array_head(ByteCounter& out, uint64_t count) {
  out.bytes += shortest_head_size(count);
}
inline void write_map_head(ByteCounter& out, uint64_t count) {
  out.bytes += shortest_head_size(count);
}

}  // namespace quorvel::cbor
