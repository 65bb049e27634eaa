// Item images: attaching an image to an item under the item's next number
// and removing one. Each runs one deferred transaction that writes the row
// and appends its op; the op carries the image's metadata and SHA-256, never
// the bytes, which travel to other devices on their own.
//
// No state of its own. Callers hold the space's database lock and then the
// clock lock for the whole call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::images {

inline constexpr size_t MAX_IMAGE_BYTES = 33'554'432;  // 32 MiB
inline constexpr int64_t MAX_IMAGE_SEQ = 1'000'000;
// The accepted types, compared exactly.
inline constexpr std::array<std::string_view, 4> IMAGE_TYPES = {"image/png", "image/jpeg",
                                                                "image/webp", "image/gif"};

struct AttachedImage {
  std::string id;
  int64_t seq = 0;  // the image's number N within its item ("图N")
};

// Stores the bytes as the item's next image. Refuses empty data, data over
// 32 MiB, a type outside IMAGE_TYPES and an item whose numbers are used up;
// an unknown item fails on the database's foreign key. Nothing is kept when
// it fails. The bytes are not copied before they reach the database.
Result<AttachedImage> attach(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                             std::span<const unsigned char> data, std::string_view mime);

// Deletes the image (its thumbnail goes with it) and logs its tombstone. The
// item's counter stays, so the number is never handed out again. An image
// that is not there is refused and nothing changes.
Status remove(db::Connection& conn, clock::Clock& clock, std::string_view image_id);

}  // namespace quorvel::images
