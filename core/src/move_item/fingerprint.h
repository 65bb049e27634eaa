// Reading the fingerprint of an item: the state a move must find unchanged
// before it deletes the source (see Fingerprint in package.h; equality is its
// defaulted comparison).
//
// Opens no transaction of its own: the export and the finalizing step call it
// inside theirs, so it sees the same snapshot as their other reads. The
// caller holds the space's database lock.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"
#include "move_item/package.h"

namespace quorvel::move_item {

// A missing item is an error like any other ("Query returned no rows").
Result<Fingerprint> read_fingerprint(db::Connection& conn, std::string_view item_id);

}  // namespace quorvel::move_item
