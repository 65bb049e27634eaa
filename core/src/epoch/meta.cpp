/*
 * Turns hex text into 32 bytes, or an error when parsing fails.
 */
#include "epoch/meta.h"

namespace quorvel::epoch {

Result<std::array<unsigned char, 32>> unhex32(std::string_view text) {
  auto bytes = parse_hex32(text);
  if (!bytes) return fail("十六进制 32B 形态不对");
  return *bytes;
}

}  // namespace quorvel::epoch
