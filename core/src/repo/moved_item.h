// Inserting an item that arrives from another space. It becomes a new row
// born here, live, in one of the six built-in board columns (custom column
// ids mean nothing in another space): at the front of a task column, without
// a position in an idea column.
//
// Runs up to three statements inside the caller's transaction (atomic only
// there); the caller holds the space's database lock. Unlike the rest of the
// repository its refusals are complete sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::repo {

// Inserts the item with the source's id, content, created_at, due date and
// priority into `target_stage`; updated_at is now, born_stage the target and
// born_device this device. Returns the rows inserted (1). Refuses a target
// that is not a built-in column id and a space that lacks that column's row;
// any database error (a trigger's refusal, an id already present) comes back
// with its own text. Nothing is written when it fails.
Result<int64_t> insert_moved_item(db::Connection& conn, std::string_view item_id,
                                  std::string_view content, std::string_view target_stage,
                                  std::string_view created_at,
                                  const std::optional<std::string>& due_on,
                                  std::optional<int64_t> priority);

}  // namespace quorvel::repo
