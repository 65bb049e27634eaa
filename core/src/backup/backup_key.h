// The backup key of this machine: 32 bytes under which every backup file is
// encrypted. It lives in the backup settings file and is shown to the user
// once, as the backup code; it is never written into a backup file. A plain
// value; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::backup {

struct BackupKey {
  std::array<std::uint8_t, 32> bytes{};

  friend bool operator==(const BackupKey&, const BackupKey&) = default;
};

}  // namespace quorvel::backup
