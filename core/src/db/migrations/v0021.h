// Schema migration 21: task positions become fractional ordering keys.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Rebuilds items so that position holds a text key instead of an integer, and puts back the
// indexes and triggers that go with the dropped table. The new keys are worked out from the old
// order during the copy, and the unique index is built on them afterwards. Foreign keys are off
// because DROP TABLE would otherwise delete the rows implicitly and cascade into item_topic,
// item_revisions, item_image and item_image_counter.
inline constexpr std::string_view V0021 = R"sql(
PRAGMA foreign_keys = OFF;

BEGIN;

CREATE TABLE items_new (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    stage TEXT NOT NULL
        CHECK (stage IN ('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT,
    due_on TEXT CHECK (due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on)),
    priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
    position TEXT CHECK (position IS NULL
                         OR (position GLOB '[A-Za-z]*' AND NOT (position GLOB '*[^0-9A-Za-z]*'))),
    sealed_at TEXT,
    born_stage TEXT,
    CHECK ((stage IN ('todo', 'doing', 'confirming', 'done')) = (position IS NOT NULL)),
    CHECK (stage IN ('todo', 'doing', 'confirming', 'done')
           OR (due_on IS NULL AND priority IS NULL))
);

-- Within each task stage the cards keep their order: rank n (by old
-- position, then id) gets the key "a" + digit n below 62 and "b" + two
-- digits below 3906, in the base-62 digits of the ordering keys. A stage
-- with more cards gets NULL, which the task-stage check refuses, so the
-- whole migration rolls back instead of losing an order.
INSERT INTO items_new (id, content, stage, created_at, updated_at, archived_at,
                       due_on, priority, position, sealed_at, born_stage)
SELECT id, content, stage, created_at, updated_at, archived_at, due_on, priority,
       CASE
           WHEN stage IN ('inbox', 'filed') THEN NULL
           WHEN rank_in_stage < 62 THEN
               'a' || substr('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz',
                             rank_in_stage + 1, 1)
           WHEN rank_in_stage < 3906 THEN
               'b' || substr('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz',
                             (rank_in_stage - 62) / 62 + 1, 1)
                   || substr('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz',
                             (rank_in_stage - 62) % 62 + 1, 1)
       END,
       sealed_at, born_stage
FROM (
    SELECT id, content, stage, created_at, updated_at, archived_at, due_on, priority,
           sealed_at, born_stage,
           ROW_NUMBER() OVER (PARTITION BY stage ORDER BY position, id) - 1 AS rank_in_stage
    FROM items
);

DROP TABLE items;
ALTER TABLE items_new RENAME TO items;

CREATE INDEX idx_items_stage_created ON items (stage, created_at);
CREATE INDEX idx_items_stage_updated ON items (stage, updated_at);
CREATE UNIQUE INDEX idx_items_stage_position ON items (stage, position)
    WHERE archived_at IS NULL AND sealed_at IS NULL AND position IS NOT NULL;

CREATE TRIGGER trg_item_archive_on_edit
BEFORE UPDATE OF content ON items
FOR EACH ROW
WHEN NEW.content IS NOT OLD.content
BEGIN
    INSERT INTO item_revisions (item_id, content, archived_at)
    VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

CREATE TRIGGER trg_item_no_delete_live_organized
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.archived_at IS NULL AND OLD.stage <> 'inbox'
BEGIN
    SELECT RAISE(ABORT, '只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除');
END;

CREATE TRIGGER trg_item_no_insert_sealed
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, '新条目不能直接带归档标记');
END;

CREATE TRIGGER trg_item_seal_only_done
BEFORE UPDATE OF sealed_at ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NULL AND NEW.sealed_at IS NOT NULL
     AND (OLD.stage <> 'done' OR OLD.archived_at IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, '只有「已完成」且不在回收站的任务可以归档');
END;

CREATE TRIGGER trg_item_sealed_frozen
BEFORE UPDATE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL AND NEW.sealed_at IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, '已归档的成就不可修改:请先取消归档');
END;

CREATE TRIGGER trg_item_sealed_no_delete
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, '已归档的成就不可删除:先「取消归档」回看板,再走回收站');
END;

CREATE TRIGGER trg_item_born_stage_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.born_stage IS NULL OR NEW.born_stage IS NOT NEW.stage
BEGIN
    SELECT RAISE(ABORT, '新条目必须如实记录出生态(born_stage = 插入时的 stage)');
END;

CREATE TRIGGER trg_item_born_stage_frozen
BEFORE UPDATE OF born_stage ON items
FOR EACH ROW
WHEN NEW.born_stage IS NOT OLD.born_stage
BEGIN
    SELECT RAISE(ABORT, '出生态是史实,不可修改');
END;

COMMIT;

PRAGMA foreign_keys = ON;
)sql";

}  // namespace quorvel::db::migration_sql
