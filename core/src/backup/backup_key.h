// The backup key of this machine: 32 bytes under which every backup file is
// encrypted. It lives in the backup settings file and is shown to the user
// once, as the backup code; it is never written into a backup file. A plain
// value; safe to copy between threads.
//
// Each file has a key of its own, derived from this key and the file's salt
// with HKDF-SHA256 (salt as the extraction salt); the header carries a short
// key check derived the same way under another label, so a reader tells a
// wrong key from a damaged file before it reads any frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sync/crypto/keys.h"

namespace quorvel::backup {

using Salt = std::array<std::uint8_t, 16>;
using KeyCheck = std::array<std::uint8_t, 8>;

struct BackupKey {
  std::array<std::uint8_t, 32> bytes{};

  // The 8-byte check of this key under the salt, as the header stores it.
  // Cannot fail.
  KeyCheck key_check(std::span<const std::uint8_t, 16> salt) const;

  friend bool operator==(const BackupKey&, const BackupKey&) = default;
};

// The 32-byte key that seals every frame of the file with this salt. The
// result wipes itself when it goes out of scope.
sync::crypto::SubKey file_key(const BackupKey& key, std::span<const std::uint8_t, 16> salt);

}  // namespace quorvel::backup
