/*
 * Draws two random bytes with libsodium and reduces them to a delay, keeping the arithmetic apart
 * from the draw.
 */
#include "sync/transport/session/reconnect_jitter.h"

#include <sodium.h>

#include "base/bug.h"

namespace quorvel::sync::transport {

uint32_t jitter_of_bytes(std::array<uint8_t, 2> bytes) {
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
  // Bytes 0x34, 0x12 give 4660, hence 160.
  return value % 500;
}

uint32_t jitter_ms() {
  if (sodium_init() < 0) raise_bug("libsodium 初始化失败,必是 bug");
  std::array<uint8_t, 2> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return jitter_of_bytes(bytes);
}

}  // namespace quorvel::sync::transport
