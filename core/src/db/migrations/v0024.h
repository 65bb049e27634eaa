// Schema migration 24: ops carry their origin and its emission number.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Rebuilds oplog under a temporary name, because SQLite cannot add a NOT NULL column without a
// default to an existing table, and then swaps the copy into place. The origin is computed from
// character 24 of the HLC onwards, so it is never inserted, while origin_seq is stored. An origin
// whose ops have three ascending HLCs gets 1, 2, 3, and the next origin starts again at 1, which
// is what the unique index on (origin, origin_seq) requires. Dropping the old table also drops its
// indexes and triggers, so they are created after the rename, when their names are free again.
inline constexpr std::string_view V0024 = R"sql(
BEGIN;

CREATE TABLE oplog_new (
    op_id TEXT NOT NULL PRIMARY KEY,
    hlc TEXT NOT NULL,
    entity TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL CHECK (json_valid(payload)),
    origin_seq INTEGER NOT NULL CHECK (origin_seq >= 1),
    origin TEXT GENERATED ALWAYS AS (substr(hlc, 24)) VIRTUAL,
    CHECK (
        (entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))
        OR (entity = 'link' AND kind IN ('link_add', 'link_remove'))
        OR (entity = 'image' AND kind IN ('image_add', 'image_tombstone'))
    )
);

-- Existing ops are numbered per origin (the device part of the HLC) in HLC
-- order, from 1. Row ids are kept, so the log's row order is unchanged.
INSERT INTO oplog_new (rowid, op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT rowid, op_id, hlc, entity, entity_id, kind, payload,
       ROW_NUMBER() OVER (PARTITION BY substr(hlc, 24) ORDER BY hlc)
FROM oplog;

DROP TABLE oplog;
ALTER TABLE oplog_new RENAME TO oplog;

CREATE UNIQUE INDEX idx_oplog_hlc ON oplog (hlc);
CREATE INDEX idx_oplog_entity ON oplog (entity, entity_id);
CREATE UNIQUE INDEX idx_oplog_origin_seq ON oplog (origin, origin_seq);

CREATE TRIGGER trg_oplog_immutable
BEFORE UPDATE ON oplog
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'op 是史实,不可改写');
END;

CREATE TRIGGER trg_oplog_no_delete
BEFORE DELETE ON oplog
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'op 是史实,不可删除');
END;

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
