// The first step of moving an item to another space: reading everything that
// moves out of the source space into a MovePackage, with the fingerprint of
// the item as of that same snapshot, or saying why the item cannot move yet.
//
// One deferred transaction on the source connection that writes nothing; the
// caller holds the source space's database lock for the whole call and no
// lock of the target space. Uses no clock.
//
// Memory: the package holds every image of the item whole until the move is
// finished, so one move may carry at most MAX_MOVE_IMAGE_BYTES of image
// bytes; a larger item is refused before any byte is read. The fingerprint
// hashes the bytes one row at a time and keeps none of them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"
#include "move_item/package.h"

namespace quorvel::move_item {

// 256 MiB: eight images of the largest size an image may have.
inline constexpr int64_t MAX_MOVE_IMAGE_BYTES = 268'435'456;

// Named export_item because `export` is a reserved word of C++.
// Refusals, first match wins: no such item; an item in the recycle bin or
// sealed; a column that does not exist or does not fit the item; then the
// outcome ImagesPending (decided before any image is read); images over
// `max_image_bytes` in total; then the outcome DanglingRefs.
Result<ExportOutcome> export_item(db::Connection& conn, std::string_view item_id,
                                  int64_t max_image_bytes = MAX_MOVE_IMAGE_BYTES);

}  // namespace quorvel::move_item
