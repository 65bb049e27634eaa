// The op log's table statement after its name: the column list, the checks
// and the comments of `CREATE TABLE oplog`. Migration 37 creates the op log
// with it and epoch::OPLOG_TABLE_DDL carries the same bytes, because
// compaction rebuilds the table from that constant and refuses to commit when
// the stored schema text (comments included) differs from what it replaced.
// Never edit this text: every existing database holds it in sqlite_master.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view OPLOG_TABLE_AFTER_NAME = R"sql( (
    -- Every op this device created or received. Rows are never updated
    -- and never deleted one by one: the append-only triggers refuse both.
    -- Compaction replaces the whole log by dropping the table and running
    -- this very statement again under the final name; it never renames a
    -- table into place, since the board-column tombstone guard reads this
    -- table by name. Keep the text stable: the stored schema is compared
    -- against it, comments included.
    op_id      TEXT NOT NULL PRIMARY KEY,  -- a ULID: the op's identity
    hlc        TEXT NOT NULL,              -- 49-char HLC; text order = merge order
    entity     TEXT NOT NULL,              -- kind of object (vocabulary below)
    entity_id  TEXT NOT NULL,              -- the object's id; a link's is item_id:topic_id
    kind       TEXT NOT NULL,              -- what happened (vocabulary below)
    payload    TEXT NOT NULL CHECK (json_valid(payload)),  -- a JSON object
    -- Emission number of the originating device: from 1, no gaps per origin.
    origin_seq INTEGER NOT NULL CHECK (origin_seq >= 1),
    -- The originating device id (HLC characters 24 to 49); computed, never
    -- stored, so it always agrees with the HLC.
    origin     TEXT GENERATED ALWAYS AS (substr(hlc, 24)) VIRTUAL,
    -- The op vocabulary: every row matches exactly one line.
    -- The space and each device are single registers (set_field only, no
    -- create, no tombstone); comments are added and removed, never edited.
    CHECK (
        (entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))
        OR (entity = 'link' AND kind IN ('link_add', 'link_remove'))
        OR (entity = 'image' AND kind IN ('image_add', 'image_tombstone'))
        OR (entity = 'space' AND kind = 'set_field')
        OR (entity = 'device' AND kind = 'set_field')
        OR (entity = 'comment' AND kind IN ('create', 'tombstone'))
        OR (entity = 'board_column' AND kind IN ('create', 'set_field', 'tombstone'))
    )
))sql";

}  // namespace quorvel::db::migration_sql
