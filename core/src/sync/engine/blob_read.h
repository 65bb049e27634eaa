// Reading the bytes of an image that a peer pulls, one chunk at a time, by
// incremental blob reading: serving never holds more than one chunk. Keeps
// no state; the caller (the router's blob pump) holds the space's database
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/engine/blob_types.h"

namespace quorvel::sync::engine {

// Chunk `idx` of the job's image. None when the image row is gone or was
// replaced since the pull was answered (another id or length at that
// rowid). An index past the image is an internal error; a failed open or
// read gives the database's text.
Result<std::optional<std::vector<uint8_t>>> read_blob_chunk(db::Connection& conn,
                                                            const BlobServe& job, int64_t idx);

}  // namespace quorvel::sync::engine
