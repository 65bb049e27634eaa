// Text fingerprints of every user table, taken before and after compaction
// to prove that rewriting the op log left the user's data as it was.
// Read-only; runs inside the caller's transaction.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "epoch/image_digests.h"

namespace quorvel::epoch {

// One list of row texts per user table, in a fixed order: space_profile,
// device_profile, items, topics, board_column, item_topic,
// item_image_counter, item_revisions, item_comment, item_image. Image rows
// carry the SHA-256 of their bytes instead of the bytes; board columns only
// whether they are tombstoned, since compaction rewrites when.
using Fingerprint = std::vector<std::vector<std::string>>;

// With `digests`, an image row read again unchanged takes its known digest.
Result<Fingerprint> table_fingerprints(db::Connection& conn, ImageDigests* digests = nullptr);

}  // namespace quorvel::epoch
