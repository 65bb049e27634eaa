// Why a restore of a backup file published no space: a read failure of the
// file (its ReadError kind) or a failed step on the decrypted copy, with
// the sentence for the user and, when the plaintext copy could not be
// deleted afterwards, the text of that failure. Plain value; safe to pass
// between threads.
#pragma once

#include <optional>
#include <string>

#include "backup/read_error.h"

namespace quorvel::backup::restore {

struct RestoreFailure {
  enum class Kind {
    // The backup file could not be read (ReadError's kinds).
    Missing, Io, Format, Auth, Mismatch, WrongKey, NotAFile,
    // The steps after reading.
    Staging, Version, Integrity, Identity, Closing, Publishing,
  };

  Kind kind = Kind::Format;
  std::string message;
  // Set only when the plaintext snapshot stays on disk after the failure.
  std::optional<std::string> leftover;

  static RestoreFailure of(Kind kind, std::string message) { return {kind, std::move(message), std::nullopt}; }
  // The read failure with its display text.
  static RestoreFailure of_read(const ReadError& error);

  friend bool operator==(const RestoreFailure&, const RestoreFailure&) = default;
};

}  // namespace quorvel::backup::restore
