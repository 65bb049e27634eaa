// Keys for tests: 32 bytes counting up from `first`, so that two keys made
// from different first bytes differ and a key is easy to tell in a dump.
#pragma once

#include <array>
#include <cstddef>

namespace quorvel::testing {

inline std::array<unsigned char, 32> key_of(unsigned char first) {
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

}  // namespace quorvel::testing
