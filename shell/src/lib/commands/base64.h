// Base64 as the pages and the image commands exchange it: the standard
// alphabet of RFC 4648 with "=" padding, in both directions. Decoding takes
// canonical text only (padding exactly where it belongs, nothing outside the
// alphabet, no line breaks or blanks, no bits left over in the last symbol)
// and names the first fault in the decoder's own words:
//   "Invalid symbol {byte}, offset {offset}."  a byte outside the alphabet, or
//                                              padding in the wrong place
//   "Invalid input length: {symbols}"          a last group of one symbol
//   "Invalid last symbol {byte}, offset {offset}."  bits left over
//   "Invalid padding"                          padding missing or surplus
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::app_lib::base64 {

// The length of the encoding of `bytes` bytes: four characters per started
// group of three.
constexpr size_t encoded_length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// The bytes of canonical text (the empty text gives no bytes), or the
// description of its first fault.
Result<std::vector<unsigned char>> decode(std::string_view text);

// Appends the encoding of `bytes` to `out`.
void encode_into(std::string& out, std::span<const unsigned char> bytes);
std::string encode(std::span<const unsigned char> bytes);

}  // namespace quorvel::app_lib::base64
