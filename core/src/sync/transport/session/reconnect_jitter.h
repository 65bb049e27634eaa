// The random spread added to each reconnect back-off, so the devices of an
// account that lost the server together do not all dial it in the same
// instant. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::sync::transport {

// Two bytes of the operating system's secure random source, read as a
// little-endian unsigned 16-bit number, modulo 500: 0 to 499 milliseconds.
uint32_t jitter_ms();

// The rule on two given bytes (the first is the low byte).
uint32_t jitter_of_bytes(std::array<uint8_t, 2> bytes);

}  // namespace quorvel::sync::transport
