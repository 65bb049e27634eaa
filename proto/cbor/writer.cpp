/*
 * Appends each item to the end of the caller's buffer, a head first and then any payload, leaving
 * earlier bytes alone; container heads are written bare, so the caller must follow them with
 * exactly the announced items.
 */
#include "cbor/writer.h"

#include <bit>

#include "cbor/head.h"

namespace quorvel::cbor {

void write_unsigned(std::vector<uint8_t>& out, uint64_t value) {
  write_head(out, Major::Unsigned, value);
}

// For a negative value the complement is the magnitude on the wire: -500 gives 499.
void write_int(std::vector<uint8_t>& out, int64_t value) {
  if (value >= 0) {
    write_head(out, Major::Unsigned, static_cast<uint64_t>(value));
  } else {
    // -1 - value, computed without overflow for INT64_MIN.
    write_head(out, Major::Negative, ~static_cast<uint64_t>(value));
  }
}

void write_text(std::vector<uint8_t>& out, std::string_view text) {
  write_head(out, Major::Text, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void write_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  write_head(out, Major::Bytes, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_bool(std::vector<uint8_t>& out, bool value) {
  // Major type 7 fills the top three bits and the simple value the low five.
  out.push_back(static_cast<uint8_t>(0xE0 | (value ? kTrue : kFalse)));
}

void write_null(std::vector<uint8_t>& out) { out.push_back(static_cast<uint8_t>(0xE0 | kNull)); }

void write_double(std::vector<uint8_t>& out, double value) {
  out.push_back(static_cast<uint8_t>(0xE0 | kDouble));
  const auto bits = std::bit_cast<uint64_t>(value);
  // Most significant byte first, as CBOR requires on any host: 1.0 becomes FB 3F F0 and six zero
  // bytes.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void write_array_head(std::vector<uint8_t>& out, uint64_t count) {
  write_head(out, Major::Array, count);
}

void write_map_head(std::vector<uint8_t>& out, uint64_t count) {
  write_head(out, Major::Map, count);
}

}  // namespace quorvel::cbor
