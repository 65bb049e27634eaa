/*
 * Reads the stored decimal text into a u64 strictly, refusing anything but the one canonical
 * spelling, and steps the number up with an error in place of a wrap to 0.
 */
#include "sync/lan/ad_seq.h"

#include <fmt/format.h>

#include <limits>

#include "text/debug_form.h"

namespace quorvel::sync::lan {

Result<uint64_t> parse_ad_seq(std::string_view text) {
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) {
    return fail(fmt::format("lan_ad_seq 不是十进制无符号整数:{}", text::debug_str(text)));
  }
  if (text.size() > 1 && text[0] == '0') {
    return fail(fmt::format("lan_ad_seq 有前导零(非规范形):{}", text::debug_str(text)));
  }
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap: 18446744073709551615 passes,
    // while a last digit of 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) {
      return fail(fmt::format("lan_ad_seq 越界:{}", text::debug_str(text)));
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<uint64_t> next_ad_seq(uint64_t current) {
  if (current == std::numeric_limits<uint64_t>::max()) {
    return fail("lan_ad_seq 已到 u64::MAX:本设备局域网通告停用(绝不回绕)");
  }
  return current + 1;
}

}  // namespace quorvel::sync::lan
