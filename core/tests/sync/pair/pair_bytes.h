// Byte helpers of the pairing tests: hex in and out, and texts and arrays
// as byte vectors. CBOR inputs are built with sync/engine/cbor_bytes.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/cbor_bytes.h"

namespace quorvel::sync::pair::testing {

using quorvel::testing::cbor_bytes::Bytes;
using quorvel::testing::cbor_bytes::operator+;

inline Bytes unhex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A CBOR text string (the name `text` is the core's text module).
inline Bytes ctext(std::string_view s) { return quorvel::testing::cbor_bytes::text(s); }

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

template <size_t N>
Bytes bytes_of(const std::array<uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

}  // namespace quorvel::sync::pair::testing
