// Thumbnails: a purely local cache of small JPEG renderings of item images,
// computed by the pages the first time they show an image and stored back
// here. They are never logged, synchronised or backed up; losing them costs
// only a recomputation. A stored thumbnail of another spec counts as missing,
// so changing THUMB_SPEC makes every stored one stale without a migration.
//
// No state of its own; callers hold the space's database lock. Neither
// function needs the clock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::thumbs {

// A 144 by 144 pixel square, JPEG at quality 0.8.
inline constexpr std::string_view THUMB_SPEC = "144sq-jpeg80";
inline constexpr size_t MAX_THUMB_BYTES = 131'072;

// The image's stored thumbnail of the current spec; absent when there is none.
// Database errors come back unchanged.
Result<std::optional<std::vector<unsigned char>>> get(db::Connection& conn,
                                                      std::string_view image_id);

// Stores (or replaces) the image's thumbnail under the current spec, in one
// statement without a transaction of its own. Refuses empty data, data over
// MAX_THUMB_BYTES, data that does not start like a JPEG, and an image id of
// no image.
Status put(db::Connection& conn, std::string_view image_id, std::span<const unsigned char> data);

}  // namespace quorvel::thumbs
