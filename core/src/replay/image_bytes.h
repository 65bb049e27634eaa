// Storing image bytes that arrive after their image_add op, at the image's
// effective number at that moment, in a transaction of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::replay {

enum class BytesOutcomeKind { Stored, Dropped, AlreadyPresent };

struct BytesOutcome {
  BytesOutcomeKind kind = BytesOutcomeKind::Stored;
  int64_t number = 0;  // Stored only: the number the row was written at
  friend bool operator==(const BytesOutcome&, const BytesOutcome&) = default;
};

// The bytes are checked (length, SHA-256) before anything is written and
// bound without a further copy. A failure leaves the database as it was.
Result<BytesOutcome> apply_image_bytes(db::Connection& conn, std::string_view image_id,
                                       std::span<const uint8_t> data);

}  // namespace quorvel::replay
