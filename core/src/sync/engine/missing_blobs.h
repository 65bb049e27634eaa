// Images whose bytes have not arrived on this device: the op log announces
// them (an image_add op) but item_image has no row, and neither the image nor
// its item has been tombstoned since. Read-only queries that open no
// transaction of their own; the caller holds the space's database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::engine {

// The ids of every image still waiting for its bytes; with an item id, only
// those announced for that item. Database errors come back unchanged.
Result<std::set<std::string>> missing_blobs_where(db::Connection& conn,
                                                  const std::optional<std::string>& item_id);

// How many images of the whole space still wait for their bytes.
Result<int64_t> pending_blob_count(db::Connection& conn);

// Every image ever added to the item, tombstoned or not, in log order (an
// image added twice is listed twice).
Result<std::vector<std::string>> images_of_item(db::Connection& conn, const std::string& item_id);

// How many of the item's images are still waiting for their bytes.
Result<int64_t> missing_blob_count_for_item(db::Connection& conn, const std::string& item_id);

}  // namespace quorvel::sync::engine
