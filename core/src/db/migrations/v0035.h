// Schema migration 35: comments on items and their op entity.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Rebuilds the op log to admit comment ops, keeping row ids and origin numbers, and then creates
// the comment table with its guards. A created_at such as 2026-08-24T00:00:00.000Z has exactly 24
// characters, and the index adds id after it so that comments of the same instant have a fixed
// order. The CHECK accepts a NULL born_device, but the insert trigger lets one in only while
// sync_replay_active has a row. The edit guard has no such exception, so replay cannot update a
// comment either. Deletes have no guard, which lets the cascade from items remove an item's
// comments.
inline constexpr std::string_view V0035 = R"sql(
-- Release policy: vocabulary change shipped in a single release (the entity
-- comment, create and tombstone).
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
        OR (entity = 'comment' AND kind IN ('create', 'tombstone'))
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

-- Comments are added and deleted, never edited. created_at has a fixed
-- width so that text order is time order.
CREATE TABLE item_comment (
    id TEXT PRIMARY KEY CHECK (length(id) = 26 AND id NOT GLOB '*[^0-9A-Z]*'),
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL CHECK (length(created_at) = 24),
    born_device TEXT
        CHECK (born_device IS NULL
               OR (length(born_device) = 26 AND born_device NOT GLOB '*[^0-9A-Z]*'))
);

CREATE INDEX idx_item_comment_item ON item_comment (item_id, created_at, id);

CREATE TRIGGER trg_comment_born_device_required
BEFORE INSERT ON item_comment
FOR EACH ROW
WHEN (NEW.born_device IS NULL
      OR NOT EXISTS (SELECT 1 FROM sync_meta WHERE key = 'device_id')
      OR NEW.born_device IS NOT (SELECT value FROM sync_meta WHERE key = 'device_id'))
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新留言必须如实记录出生设备(born_device = 本机 device_id)');
END;

CREATE TRIGGER trg_comment_immutable
BEFORE UPDATE ON item_comment
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, '留言不可编辑(只增与删),行是史实');
END;
)sql";

}  // namespace quorvel::db::migration_sql
