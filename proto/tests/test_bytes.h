// Helpers of the codec tests: byte strings written as hex, and a probe of the
// largest single allocation made while it is armed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cbor::testing {

// "A7 65 6f" → {0xA7, 0x65, 0x6F}; spaces are ignored.
std::vector<uint8_t> from_hex(std::string_view hex);
// {0xA7, 0x65} → "a7 65".
std::string to_hex(std::span<const uint8_t> bytes);
// `times` copies of `unit` followed by `tail`: nested containers.
std::vector<uint8_t> repeat(std::string_view unit_hex, size_t times, std::string_view tail_hex);
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// Records the largest request to the global operator new between arm() and
// largest(); the test binary replaces operator new for this. Not
// thread-safe: arm it only around single-threaded code.
struct AllocationProbe {
  static void arm();
  // The largest allocation since arm(), in bytes; disarms the probe.
  static size_t largest();
};

}  // namespace quorvel::cbor::testing
