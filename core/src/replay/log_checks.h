// The tests over the op log and the rows that every applier shares: the
// field-level last-writer-wins test, tombstones and row existence, and the
// tombstone applier of items, topics and comments. They run on the caller's
// connection inside the transaction of the op being applied.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"
#include "replay/op_result.h"
#include "replay/remote_op.h"

namespace quorvel::replay {

// True when no create of the entity and no set_field of the same field in
// the log carries an HLC greater than `hlc`, and at least one does carry
// `hlc` (the op itself, already logged). False when neither exists.
Result<bool> is_latest_field_write(db::Connection& conn, std::string_view entity,
                                   std::string_view entity_id, std::string_view field,
                                   std::string_view hlc);

// A logged tombstone of the entity (kind "image_tombstone" for images).
Result<bool> has_tombstone(db::Connection& conn, std::string_view entity,
                           std::string_view entity_id);

// A row with this id in one of the tables replay writes: items, topics,
// item_comment, board_column, item_image. Any other name is a Bug: the
// names come from code, and no name is ever formatted into SQL.
Result<bool> row_exists(db::Connection& conn, std::string_view table, std::string_view id);

// Deletes the row of an item, topic or comment (table items, topics or
// item_comment); Applied whether or not a row was there.
OpResult<Outcome> apply_entity_tombstone(db::Connection& conn, std::string_view table,
                                         std::string_view entity_id);

}  // namespace quorvel::replay
