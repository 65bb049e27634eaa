/*
 * Replaces the binary's global operator new and delete with malloc and free, and converts test
 * bytes to and from hex. The allocator and AllocationProbe share two variables: arm() clears the
 * maximum and starts recording, operator new raises it, and largest() stops recording and returns
 * it.
 */
#include "test_bytes.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

bool probe_armed = false;
size_t probe_largest = 0;

}  // namespace

// The test binary's allocator: plain malloc, observed by AllocationProbe.
void* operator new(std::size_t size) {
  // Recorded before malloc runs, so a huge request counts even when it fails.
  if (probe_armed && size > probe_largest) probe_largest = size;
  // malloc(0) may return null, which would look like a failure here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvel::cbor::testing {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  // A digit without a partner is an error: "A7 6" throws.
  if (!digits.empty()) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buffer[4];
  for (uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

// repeat("81", 3, "00") gives 81 81 81 00, three nested arrays around a 0.
std::vector<uint8_t> repeat(std::string_view unit_hex, size_t times, std::string_view tail_hex) {
  const auto unit = from_hex(unit_hex);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  const auto tail = from_hex(tail_hex);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void AllocationProbe::arm() {
  probe_largest = 0;
  probe_armed = true;
}

size_t AllocationProbe::largest() {
  probe_armed = false;
  return probe_largest;
}

}  // namespace quorvel::cbor::testing
