// What replay reads of the op log again and again, kept per connection in
// its temp schema (never in the space file): for every entity the greatest
// HLC of its create and of its set_field of each field and whether it is
// tombstoned, and every image_add by the item its payload names. Reading
// them costs the same however long the log is; reading them from the log
// did not, since no index of the file serves a payload member or an
// entity's ops of one kind (idx_oplog_entity leads to all of them, a
// hundred rows for an item of a log of a million), and the file's schema
// stays as it is.
//
// The tables follow the log from its tail: each read first folds in the
// log rows past the last rowid folded in (rows are only ever appended;
// the append-only triggers refuse the rest), so they see this connection's
// own writes as well as another connection's commits. The image adds are
// read once per connection (the image ops of the log); an entity's field
// writes and tombstone the first time it is asked about (its ops of the
// log), so that no read ever walks the whole log. Being temp tables
// they take part in the connection's transactions: what a rollback undoes
// in the log it undoes here too, and they end with the connection. A change
// of the file's schema (compaction rebuilding the log, a restore, a vacuum
// renumbering rows) makes the next read start again from an empty index.
//
// Same thread rules as the connection: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::replay {

// The greatest HLC among the entity's creates and its set_field ops of
// `field` (a payload whose "field" is that text), or nothing when the log
// holds none: "SELECT MAX(hlc) FROM oplog WHERE entity = ?1 AND entity_id
// = ?2 AND (kind = 'create' OR (kind = 'set_field' AND json_extract(payload,
// '$.field') = ?3))" without visiting the entity's ops.
Result<std::optional<std::string>> latest_field_write_hlc(db::Connection& conn,
                                                          std::string_view entity,
                                                          std::string_view entity_id,
                                                          std::string_view field);

// Whether the log holds a tombstone of the entity (kind "image_tombstone"
// for an image, "tombstone" for any other): "SELECT 1 FROM oplog WHERE
// entity = ?1 AND entity_id = ?2 AND kind = ?3" without visiting the
// entity's ops.
Result<bool> has_logged_tombstone(db::Connection& conn, std::string_view entity,
                                  std::string_view entity_id);

struct LoggedImageAdd {
  std::string image_id;
  std::string hlc;
  int64_t seq = 0;  // the payload's "seq" cast to an integer, as SQLite casts it
};

// The image_add ops whose payload's "item_id" is this text, in HLC order.
Result<std::vector<LoggedImageAdd>> logged_image_adds(db::Connection& conn,
                                                      std::string_view item_id);

}  // namespace quorvel::replay
