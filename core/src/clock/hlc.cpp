/*
 * Turns clock pairs and full HLCs into fixed-width text and back. Both directions build on the
 * watermark functions: encoding appends the device id to the watermark, and parsing hands the
 * first 22 characters to parse_watermark before checking the rest as a ULID.
 */
#include "clock/hlc.h"

#include <fmt/format.h>

#include "base/bug.h"
#include "clock/ulid.h"

namespace quorvel::clock {
namespace {

// Has no overflow check of its own: callers pass 13 or 8 digits, at most 52 bits.
bool parse_hex(std::string_view digits, uint64_t& out) {
  out = 0;
  for (char ch : digits) {
    unsigned v;
    if (ch >= '0' && ch <= '9') v = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') v = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') v = static_cast<unsigned>(ch - 'A' + 10);
    else return false;
    // Each digit shifts in four bits: "1f" gives 1, then 16 + 15 = 31.
    out = (out << 4) | v;
  }
  return true;
}

bool all_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string encode_watermark(uint64_t wall_ms, uint32_t counter) {
  return fmt::format("{:013x}-{:08x}", wall_ms, counter);
}

std::string Hlc::encode() const {
  // The format width is only a minimum: 2^52 would take 14 digits, shift everything after it and
  // break the text order.
  if (wall_ms > MAX_WALL_MS) {
    raise_bug(fmt::format("wall_ms 超出 13 位 hex 上限,必是 bug:{}", wall_ms));
  }
  return encode_watermark(wall_ms, counter) + "-" + device_id;
}

Result<Watermark> parse_watermark(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("非法的 HLC 水位编码:{}", text)); };
  // The length is tested first, so the index and the substrings below stay in range (13 + 1 + 8 =
  // 22).
  if (text.size() != WATERMARK_LEN || !all_ascii(text) || text[13] != '-') return refuse();
  uint64_t wall = 0;
  uint64_t counter = 0;
  if (!parse_hex(text.substr(0, 13), wall) || !parse_hex(text.substr(14, 8), counter)) {
    return refuse();
  }
  // Writing the pair again must give the input back: this refuses upper-case
  // digits and every other non-canonical spelling.
  if (encode_watermark(wall, static_cast<uint32_t>(counter)) != text) return refuse();
  return Watermark{wall, static_cast<uint32_t>(counter)};
}

Result<Hlc> Hlc::parse(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("非法的 HLC 编码:{}", text)); };
  if (text.size() != HLC_TEXT_LEN || !all_ascii(text) || text[22] != '-') return refuse();
  auto mark = parse_watermark(text.substr(0, WATERMARK_LEN));
  // The inner error quotes only the watermark, so it is replaced by one quoting the whole input.
  if (!mark) return refuse();
  std::string_view device = text.substr(WATERMARK_LEN + 1);
  if (!is_canonical_ulid(device)) return refuse();
  return Hlc{mark->wall_ms, mark->counter, std::string(device)};
}

}  // namespace quorvel::clock
