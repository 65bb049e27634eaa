/*
 * Converts between the leading bytes of a CBOR item and its major type and argument. The reader
 * moves the caller's position on success alone, so a caller can pass a copy to look ahead. The
 * writer takes its width from shortest_head_size, so a size computed there matches what is
 * written.
 */
#include "cbor/head.h"

namespace quorvel::cbor {

Decoded<Head> read_head(std::span<const uint8_t> input, size_t& pos) {
  if (pos >= input.size()) return refuse("input ends before an item");
  const uint8_t initial = input[pos];
  Head head;
  head.major = static_cast<Major>(initial >> 5);
  head.info = initial & 0x1F;
  // Must come before the shift below, which would turn info 28 into a 16-byte argument.
  if (head.info >= 28 && head.info <= 30) return refuse("reserved additional information");
  if (head.info == kIndefinite) {
    if (head.major == Major::Unsigned || head.major == Major::Negative || head.major == Major::Tag) {
      return refuse("indefinite length on an integer or tag");
    }
    head.size = 1;
    ++pos;
    return head;
  }
  size_t extra = 0;
  if (head.info < 24) {
    head.argument = head.info;
  } else {
    extra = size_t{1} << (head.info - 24);  // 1, 2, 4 or 8
    // pos is below input.size() here, so this subtraction cannot wrap, whereas a sum could.
    if (input.size() - pos - 1 < extra) return refuse("input ends inside a head");
    uint64_t argument = 0;
    for (size_t i = 0; i < extra; ++i) argument = (argument << 8) | input[pos + 1 + i];
    head.argument = argument;
  }
  // A simple value in the two-byte form must be 32 or above; the low ones
  // have their own one-byte form only.
  if (head.major == Major::Simple && head.info == 24 && head.argument < 32) {
    return refuse("simple value below 32 in two-byte form");
  }
  head.size = 1 + extra;
  pos += head.size;
  return head;
}

size_t shortest_head_size(uint64_t argument) {
  if (argument < 24) return 1;
  if (argument <= 0xFF) return 2;
  if (argument <= 0xFFFF) return 3;
  if (argument <= 0xFFFFFFFFu) return 5;
  return 9;
}

void write_head(std::vector<uint8_t>& out, Major major, uint64_t argument) {
  const auto top = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
  // For Text and 500 the size is 3: info 25 gives the byte 0x79, then 0x01 0xF4 follow.
  const size_t size = shortest_head_size(argument);
  if (size == 1) {
    out.push_back(static_cast<uint8_t>(top | argument));
    return;
  }
  const size_t extra = size - 1;
  const uint8_t info = extra == 1 ? 24 : extra == 2 ? 25 : extra == 4 ? 26 : 27;
  out.push_back(static_cast<uint8_t>(top | info));
  for (size_t i = extra; i-- > 0;) out.push_back(static_cast<uint8_t>(argument >> (8 * i)));
}

}  // namespace quorvel::cbor
