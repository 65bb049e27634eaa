// The random spread added to a LAN peer's dial back-off, so that devices
// that lost each other together do not all dial again in the same instant.
// Safe from any thread when the random source is.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvel::sync::lan_net {

// A uniform draw from 0 to a quarter of `wait_secs` seconds, in whole
// milliseconds, both ends included (0 to 75,000 ms for 300 s). `random32`
// gives uniform 32-bit numbers; draws from the incomplete last stretch of
// its range are thrown away and drawn again, so no value is likelier than
// another. `wait_secs` is at most a few minutes (the back-off's cap).
uint64_t backoff_jitter_ms(uint64_t wait_secs, const std::function<uint32_t()>& random32);

}  // namespace quorvel::sync::lan_net
