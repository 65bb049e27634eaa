// Hybrid logical clock values and their fixed-width text. The text sorts
// byte for byte like the values (wall_ms, counter, device id), so the op log
// is ordered and merged by plain text comparison. Pure; thread-safe.
//
// Text form (on disk and on the wire, never change it): 13 lower-case hex
// digits of wall_ms, "-", 8 lower-case hex digits of the counter, "-", the
// 26-character device id. The first 22 characters are the watermark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorvel::clock {

inline constexpr uint64_t MAX_WALL_MS = (uint64_t{1} << 52) - 1;  // 13 hex digits
inline constexpr uint32_t MAX_COUNTER = UINT32_MAX;
inline constexpr size_t HLC_TEXT_LEN = 49;
inline constexpr size_t WATERMARK_LEN = 22;

struct Hlc {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  std::string device_id;

  // The 49-character text. A wall_ms above MAX_WALL_MS is a programming error
  // (neither the clock nor a parsed text can make one) and raises a Bug.
  std::string encode() const;
  // Fails with "非法的 HLC 编码:{}" and the whole input.
  static Result<Hlc> parse(std::string_view text);
};

struct Watermark {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
};

// The 22-character watermark text of the pair.
std::string encode_watermark(uint64_t wall_ms, uint32_t counter);
// Only the canonical form is accepted (lower-case, zero-padded); fails with
// "非法的 HLC 水位编码:{}" and the input.
Result<Watermark> parse_watermark(std::string_view text);

}  // namespace quorvel::clock
