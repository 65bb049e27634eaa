// Key derivation from the account key: HKDF-SHA256 subkeys, one per message
// domain and one per other purpose that names a label of its own (the LAN
// introduction's MAC key). Pure functions, no cache: every derived key lives
// only as long as its caller keeps it, and the caller wipes it (SubKey does
// so itself). Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "sync/crypto/domain.h"

namespace quorvel::sync::crypto {

using Key32 = std::array<uint8_t, 32>;

// A derived 32-byte key that overwrites itself with zeros when it goes out
// of scope. Not copyable; a move wipes the source, so no stray copy outlives
// the call that needed it.
struct SubKey {
  Key32 bytes{};

  SubKey() = default;
  SubKey(SubKey&& other) noexcept;
  SubKey& operator=(SubKey&& other) noexcept;
  SubKey(const SubKey&) = delete;
  SubKey& operator=(const SubKey&) = delete;
  ~SubKey();

  const uint8_t* data() const { return bytes.data(); }
};

// HKDF-SHA256 (RFC 5869) with no salt (the extraction key is 32 zero
// bytes), the root as input keying material, info = kKdfInfoPrefix followed
// by the label, 32 bytes of output. Cannot fail: a failure of the library
// is a programming error and stops the program.
SubKey hkdf_sub(std::span<const uint8_t, 32> root, std::span<const uint8_t> label);

// hkdf_sub with a text label; convenient for fixed ASCII labels.
SubKey hkdf_sub(std::span<const uint8_t, 32> root, std::string_view label);

// hkdf_sub of the root with the domain's label.
SubKey domain_key(std::span<const uint8_t, 32> root, Domain domain);

}  // namespace quorvel::sync::crypto
