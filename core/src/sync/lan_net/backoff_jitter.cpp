#include "sync/lan_net/backoff_jitter.h"

namespace quorvel::sync::lan_net {

uint64_t backoff_jitter_ms(uint64_t wait_secs, const std::function<uint32_t()>& random32) {
  const uint64_t outcomes = wait_secs * 250 + 1;
  constexpr uint64_t kRange = uint64_t{1} << 32;
  // The largest multiple of `outcomes` within the source's range: below it
  // every remainder is reached equally often.
  const uint64_t fair = kRange - kRange % outcomes;
  for (;;) {
    const uint64_t draw = random32();
    if (draw < fair) return draw % outcomes;
  }
}

}  // namespace quorvel::sync::lan_net
