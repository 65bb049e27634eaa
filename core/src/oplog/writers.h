// The op writers: one per entity and kind. Each turns one local change into
// its op and appends it with append_returning, on the caller's connection and
// inside the caller's transaction, after the caller has written the rows.
// Apart from the ids given, every payload value is read back from the
// database, so the op records exactly what was stored. No writer opens a
// transaction or changes a data row.
//
// The vocabulary (entities, kinds, entity ids, payload members) is what other
// devices validate and apply: it is on the wire, never change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "oplog/append.h"

namespace quorvel::oplog {

// Birth snapshots, read back from the new row.
Status item_create(db::Connection& conn, clock::Clock& clock, std::string_view item_id);
Status topic_create(db::Connection& conn, clock::Clock& clock, std::string_view topic_id);
Status comment_create(db::Connection& conn, clock::Clock& clock, std::string_view comment_id);
Status board_column_create(db::Connection& conn, clock::Clock& clock, std::string_view column_id);

// One set_field op per named field, in the order given. A name outside the
// writer's list is a programming error (raises Bug).
Status item_set(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                const std::vector<std::string>& fields, Stamp stamp = Stamp::Now);
Status topic_set(db::Connection& conn, clock::Clock& clock, std::string_view topic_id,
                 const std::vector<std::string>& fields);
Status board_column_set(db::Connection& conn, clock::Clock& clock, std::string_view column_id,
                        const std::vector<std::string>& fields);

// The registers: the space's name and one device's alias.
Status space_set_name(db::Connection& conn, clock::Clock& clock);
Status device_set_alias(db::Connection& conn, clock::Clock& clock, std::string_view device_id);

Status item_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view item_id);
Status topic_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view topic_id);
// Gives the op's id and HLC: the board keeps the HLC as the tombstone time.
Result<Appended> board_column_tombstone(db::Connection& conn, clock::Clock& clock,
                                        std::string_view column_id);
Status image_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view image_id,
                       std::string_view item_id);

Status link_add(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                std::string_view topic_id);
// Names every link_add of the link in the log (any device, HLC order) as
// observed, so that only what the remover had seen is cancelled.
Status link_remove(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                   std::string_view topic_id);

// Metadata and SHA-256 of the stored image bytes; the bytes never travel in an op.
Status image_add(db::Connection& conn, clock::Clock& clock, std::string_view image_id);

}  // namespace quorvel::oplog
