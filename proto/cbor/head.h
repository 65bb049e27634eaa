// The initial byte and argument of a CBOR data item ("the head"): reading one
// from untrusted bytes and writing the shortest one. Pure functions; safe on
// any thread.
//
// A head is the initial byte (major type in the top three bits, additional
// information in the low five) followed by 0, 1, 2, 4 or 8 bytes of argument,
// big-endian. The writer always uses the shortest form; the reader accepts
// any width, as the readers of peer messages must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cbor/decoded.h"

namespace quorvel::cbor {

// On the wire: never renumber.
enum class Major : uint8_t {
  Unsigned = 0,  // argument is the value
  Negative = 1,  // value is -1 - argument
  Bytes = 2,     // argument is the length in bytes
  Text = 3,      // argument is the length in bytes of UTF-8 text
  Array = 4,     // argument is the count of elements
  Map = 5,       // argument is the count of key/value pairs
  Tag = 6,       // argument is the tag number; one item follows
  Simple = 7,    // simple values, floats (argument holds the raw bits), break
};

// Additional information 31: indefinite length (major 2-5) or break (major 7).
inline constexpr uint8_t kIndefinite = 31;
// Simple values and float widths of major type 7.
inline constexpr uint8_t kFalse = 20, kTrue = 21, kNull = 22, kUndefined = 23;
inline constexpr uint8_t kHalf = 25, kSingle = 26, kDouble = 27;

struct Head {
  Major major = Major::Unsigned;
  uint8_t info = 0;       // the additional information, 0..31 (never 28-30)
  uint64_t argument = 0;  // the decoded argument; 0 when info is 31
  size_t size = 1;        // bytes the head occupied in the input

  bool indefinite() const { return info == kIndefinite && major != Major::Simple; }
  bool is_break() const { return info == kIndefinite && major == Major::Simple; }
};

// Reads the head at input[pos] and advances pos past it. Refuses, without
// moving pos: the end of input, a truncated argument, the reserved additional
// information 28-30, info 31 on major types 0, 1 and 6, and a simple value
// below 32 in the one-byte-argument form (not well-formed in CBOR). A break
// is returned as a head (is_break()); where it may stand is the reader's
// business.
Decoded<Head> read_head(std::span<const uint8_t> input, size_t& pos);

// Bytes taken by the shortest head of `argument`: 1, 2, 3, 5 or 9.
size_t shortest_head_size(uint64_t argument);

// Appends the shortest head of `major` with `argument`.
void write_head(std::vector<uint8_t>& out, Major major, uint64_t argument);

}  // namespace quorvel::cbor
