// Schema migration 33: devices and their aliases; items record the device they were born on.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Widens the op log's CHECK by rebuilding the table, then adds the device table and the
// born_device column with its guards. The copy carries origin_seq over instead of numbering again,
// since a fresh count would close any gap and change the numbers of existing ops. The delete guard
// on oplog does not stop the rebuild, because SQLite fires no triggers for DROP TABLE, but the
// guard vanishes with the table and must be created again. A row in sync_replay_active lifts the
// insert guard on born_device but not the freeze guard, which refuses even a change from NULL to a
// value.
inline constexpr std::string_view V0033 = R"sql(
-- Release policy: vocabulary change shipped in a single release (the entity
-- device, set_field only).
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
        OR (entity = 'space' AND kind = 'set_field')
        OR (entity = 'device' AND kind = 'set_field')
    )
);

INSERT INTO oplog_new (rowid, op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT rowid, op_id, hlc, entity, entity_id, kind, payload, origin_seq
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

-- Every device ever seen in the space keeps its row, so that old
-- born_device values still resolve to a name.
CREATE TABLE device_profile (
    device_id TEXT PRIMARY KEY
        CHECK (length(device_id) = 26 AND device_id NOT GLOB '*[^0-9A-Z]*'),
    alias TEXT
) WITHOUT ROWID;

-- Rows older than this column keep NULL: their author is unknown.
ALTER TABLE items ADD COLUMN born_device TEXT;

-- The missing-row arm matters: comparing with a missing device_id yields
-- NULL and would let any value through.
CREATE TRIGGER trg_item_born_device_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN (NEW.born_device IS NULL
      OR NOT EXISTS (SELECT 1 FROM sync_meta WHERE key = 'device_id')
      OR NEW.born_device IS NOT (SELECT value FROM sync_meta WHERE key = 'device_id'))
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新条目必须如实记录出生设备(born_device = 本机 device_id)');
END;

CREATE TRIGGER trg_item_born_device_frozen
BEFORE UPDATE OF born_device ON items
FOR EACH ROW
WHEN NEW.born_device IS NOT OLD.born_device
BEGIN
    SELECT RAISE(ABORT, '出生设备是史实,不可修改');
END;
)sql";

}  // namespace quorvel::db::migration_sql
