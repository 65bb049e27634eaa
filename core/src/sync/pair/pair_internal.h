// Helpers the pairing's own files share; not for use outside sync/pair.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/bug.h"
#include "sync/pair/pair_output.h"
#include "sync/pair/pair_wire.h"

namespace quorvel::sync::pair::detail {

// A broken invariant of pairing, raised as a Bug like every other in the core.
[[noreturn]] inline void stop(std::string_view message) {
  raise_bug(std::string(message) + ",必是 bug");
}

// randombytes_buf and the vectorised primitives need sodium_init first.
inline void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) stop("libsodium 初始化无失败路径");
  });
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The output that carries this message to the other device.
inline PairOutput send_wire(const PairWire& message) {
  return {PairOutput::Send{encode_wire(message)}};
}

}  // namespace quorvel::sync::pair::detail
