// Random field values for the property tests of the wire messages: numbers
// on every CBOR head width, short and long texts of one- to four-byte
// characters, byte strings up to 70,000 bytes. The seed comes from
// QUORVEL_PROPERTY_SEED when set, so a failing run can be replayed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::sync_proto::testing {

inline uint64_t property_seed() {
  if (const char* text = std::getenv("QUORVEL_PROPERTY_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

class WireValues {
 public:
  explicit WireValues(uint64_t seed) : rng_(seed) {}

  size_t below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // Values on every head width: 0..23, one, two, four and eight bytes.
  uint64_t number() {
    static constexpr uint64_t kTops[] = {23, 255, 65535, 4294967295u, UINT64_MAX};
    return std::uniform_int_distribution<uint64_t>(0, kTops[below(5)])(rng_);
  }
  uint32_t number32() { return static_cast<uint32_t>(std::min<uint64_t>(number(), UINT32_MAX)); }

  // Short and long texts, with characters of one to four UTF-8 bytes.
  std::string text() {
    static const char* kPieces[] = {"a", "Z", "0", "*", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", " "};
    const size_t length = coin() ? below(8) : below(300);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

  // Half the time below `short_max` bytes, else up to 70,000.
  std::vector<uint8_t> bytes(size_t short_max) {
    std::vector<uint8_t> out(coin() ? below(short_max) : below(70000));
    for (uint8_t& b : out) b = static_cast<uint8_t>(below(256));
    return out;
  }

  template <class E>
  E pick(std::initializer_list<E> values) {
    return *(values.begin() + below(values.size()));
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace quorvel::sync_proto::testing
