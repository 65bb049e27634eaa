// Building CBOR inputs by hand for the tests of the sync messages: items
// concatenate with +, so a test shows the bytes it feeds in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/head.h"
#include "cbor/writer.h"

namespace quorvel::testing::cbor_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes raw(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

inline Bytes head(cbor::Major major, uint64_t argument) {
  Bytes out;
  cbor::write_head(out, major, argument);
  return out;
}

inline Bytes text(std::string_view s) {
  Bytes out;
  cbor::write_text(out, s);
  return out;
}

inline Bytes byte_string(const Bytes& b) {
  Bytes out;
  cbor::write_bytes(out, b);
  return out;
}

inline Bytes integer(int64_t v) {
  Bytes out;
  cbor::write_int(out, v);
  return out;
}

inline Bytes uint(uint64_t v) {
  Bytes out;
  cbor::write_unsigned(out, v);
  return out;
}

inline Bytes map(uint64_t entries) { return head(cbor::Major::Map, entries); }
inline Bytes array(uint64_t elements) { return head(cbor::Major::Array, elements); }

inline const Bytes kIndefiniteMap = {0xBF};
inline const Bytes kIndefiniteArray = {0x9F};
inline const Bytes kIndefiniteBytes = {0x5F};
inline const Bytes kIndefiniteText = {0x7F};
inline const Bytes kBreak = {0xFF};
inline const Bytes kFalse = {0xF4};
inline const Bytes kTrue = {0xF5};
inline const Bytes kNull = {0xF6};
inline const Bytes kUndefined = {0xF7};

// Tag `number` in front of the next item.
inline Bytes tag(uint64_t number) { return head(cbor::Major::Tag, number); }

// Upper-case hex, bytes separated by spaces, for failure messages.
inline std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace quorvel::testing::cbor_bytes
