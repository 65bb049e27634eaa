// Schema migration 36: the board columns; an item's stage becomes a reference to its column.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Seeds the board columns before copying items, whose stage must now match a column id. With
// foreign keys on, DROP TABLE items would delete its rows implicitly and cascade into
// item_comment. The item guards follow the copy, so old rows are not tested by them. To tombstone
// a column, a writer logs the op, registers it with from_hlc equal to the current value, then
// updates: NULL to H passes as apply_min, and a later, smaller HLC needs a new registry row from
// H, as the first was consumed. Replay lifts the non-empty check, but not the registry,
// system-column or delete guards.
inline constexpr std::string_view V0036 = R"sql(
-- Release policy: reader shipped one release before the writer, together
-- with version 37. This version builds the board columns that board_column
-- ops will name and changes no op vocabulary; version 37 admits those ops.
--
-- Declared DisabledDuringBody: items is rebuilt while other tables refer to
-- it, so the runner turns foreign keys off around this body and checks
-- them before committing.

-- Columns are never deleted: a deleted column keeps its row with the HLC
-- of its tombstone op, because trashed and sealed items still point at it.
CREATE TABLE board_column (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('idea', 'task')),
    system INTEGER NOT NULL CHECK (system IN (0, 1)),
    position TEXT NOT NULL
        CHECK (position GLOB '[A-Za-z]*' AND NOT (position GLOB '*[^0-9A-Za-z]*')),
    created_at TEXT NOT NULL,
    tombstoned_at TEXT CHECK (tombstoned_at IS NULL OR length(tombstoned_at) = 49),
    CHECK (system = 1 OR kind = 'task')
);

CREATE INDEX idx_board_column_position ON board_column (position);

-- The only way to write a column's tombstone: a writer registers the change
-- here, and the row disappears with the update it authorises.
CREATE TABLE sync_board_column_tombstone_apply (
    column_id TEXT NOT NULL PRIMARY KEY REFERENCES board_column(id),
    op_id TEXT NOT NULL,
    from_hlc TEXT,
    to_hlc TEXT NOT NULL,
    mode TEXT NOT NULL CHECK (mode IN ('apply_min', 'epoch_rebase'))
);

-- The six seed columns, identical on every device and never announced by an
-- op; the same values as board::SEED_COLUMNS.
INSERT INTO board_column (id, title, kind, system, position, created_at) VALUES
    ('inbox', '未归类', 'idea', 1, 'a0', '2026-08-24T00:00:00.000Z'),
    ('filed', '已归类', 'idea', 1, 'a1', '2026-08-24T00:00:00.000Z'),
    ('todo', '待办', 'task', 0, 'a2', '2026-08-24T00:00:00.000Z'),
    ('doing', '进行中', 'task', 0, 'a3', '2026-08-24T00:00:00.000Z'),
    ('confirming', '待确认', 'task', 0, 'a4', '2026-08-24T00:00:00.000Z'),
    ('done', '已完成', 'task', 0, 'a5', '2026-08-24T00:00:00.000Z');

CREATE TABLE items_new (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    stage TEXT NOT NULL REFERENCES board_column(id),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT,
    due_on TEXT CHECK (due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on)),
    priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
    position TEXT CHECK (position IS NULL
                         OR (position GLOB '[A-Za-z]*' AND NOT (position GLOB '*[^0-9A-Za-z]*'))),
    sealed_at TEXT,
    born_stage TEXT,
    done_at TEXT,
    born_device TEXT
);

INSERT INTO items_new (id, content, stage, created_at, updated_at, archived_at, due_on,
                       priority, position, sealed_at, born_stage, done_at, born_device)
SELECT id, content, stage, created_at, updated_at, archived_at, due_on,
       priority, position, sealed_at, born_stage, done_at, born_device
FROM items;

DROP TABLE items;
ALTER TABLE items_new RENAME TO items;

CREATE INDEX idx_items_stage_created ON items (stage, created_at);
CREATE INDEX idx_items_stage_updated ON items (stage, updated_at);
CREATE INDEX idx_items_stage_position ON items (stage, position)
    WHERE archived_at IS NULL AND sealed_at IS NULL AND position IS NOT NULL;

-- The item guards. Of several guards of one event that would refuse, SQLite
-- reports the one created last, so this order is part of the schema.
CREATE TRIGGER trg_item_archive_on_edit
BEFORE UPDATE OF content ON items
FOR EACH ROW
WHEN NEW.content IS NOT OLD.content
BEGIN
    INSERT INTO item_revisions (item_id, content, archived_at)
    VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

CREATE TRIGGER trg_item_no_insert_sealed
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新条目不能直接带归档标记');
END;

CREATE TRIGGER trg_item_born_stage_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN (NEW.born_stage IS NULL OR NEW.born_stage IS NOT NEW.stage)
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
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

-- "inbox" and "done" name the seed columns themselves, not every column of
-- their kind.
CREATE TRIGGER trg_item_no_delete_live_organized
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.archived_at IS NULL AND OLD.stage <> 'inbox'
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除');
END;

CREATE TRIGGER trg_item_seal_only_done
BEFORE UPDATE OF sealed_at ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NULL AND NEW.sealed_at IS NOT NULL
     AND (OLD.stage <> 'done' OR OLD.archived_at IS NOT NULL)
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '只有「已完成」且不在回收站的任务可以归档');
END;

CREATE TRIGGER trg_item_sealed_frozen
BEFORE UPDATE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL AND NEW.sealed_at IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '已归档的成就不可修改:请先取消归档');
END;

CREATE TRIGGER trg_item_sealed_no_delete
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '已归档的成就不可删除:先「取消归档」回看板,再走回收站');
END;

CREATE TRIGGER trg_item_no_insert_done_at
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.done_at IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新条目不能直接带完成时间(done_at 由进入「已完成」时盖)');
END;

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

-- A task column needs a position; an idea column takes no position, due
-- date or priority. For a stage without a column row the kind is NULL and
-- the foreign key is left to refuse the row.
CREATE TRIGGER trg_item_stage_kind_coupling_insert
BEFORE INSERT ON items
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
     AND NOT (((SELECT kind FROM board_column WHERE id = NEW.stage) = 'task'
               AND NEW.position IS NOT NULL)
              OR ((SELECT kind FROM board_column WHERE id = NEW.stage) = 'idea'
                  AND NEW.position IS NULL AND NEW.due_on IS NULL AND NEW.priority IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级');
END;

CREATE TRIGGER trg_item_stage_kind_coupling_update
BEFORE UPDATE OF stage, position, due_on, priority ON items
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
     AND NOT (((SELECT kind FROM board_column WHERE id = NEW.stage) = 'task'
               AND NEW.position IS NOT NULL)
              OR ((SELECT kind FROM board_column WHERE id = NEW.stage) = 'idea'
                  AND NEW.position IS NULL AND NEW.due_on IS NULL AND NEW.priority IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级');
END;

-- The column guards come after the rebuild: one of them reads items, and
-- the rename above re-checks every trigger of the schema. Evaluated last
-- created first, an unauthorised tombstone change always reports the
-- registry message before the system and non-empty checks.
CREATE TRIGGER trg_board_column_no_tombstone_nonempty
BEFORE UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN OLD.tombstoned_at IS NULL AND NEW.tombstoned_at IS NOT NULL
     AND EXISTS (SELECT 1 FROM items
                 WHERE stage = OLD.id AND archived_at IS NULL AND sealed_at IS NULL)
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '该列还有未归档条目,请先移走再删除');
END;

CREATE TRIGGER trg_board_column_system_no_tombstone
BEFORE UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN OLD.system = 1 AND NEW.tombstoned_at IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, '系统列不可删除');
END;

CREATE TRIGGER trg_board_column_birth_immutable
BEFORE UPDATE OF kind, system ON board_column
FOR EACH ROW
WHEN NEW.kind IS NOT OLD.kind OR NEW.system IS NOT OLD.system
BEGIN
    SELECT RAISE(ABORT, 'kind/system 是出生字段,不可改写');
END;

-- A tombstone never returns to NULL. A change needs a registry row naming
-- exactly this change, whose mode allows its direction (apply_min: first
-- tombstone or a smaller HLC; epoch_rebase: a larger one, compared as
-- binary text where HLC order is logical order), and whose op is this
-- column's tombstone op carrying the new value. Writing the same value
-- again needs nothing.
CREATE TRIGGER trg_board_column_tombstone_reject
BEFORE UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN NEW.tombstoned_at IS NULL
     OR (NEW.tombstoned_at IS NOT OLD.tombstoned_at
         AND NOT EXISTS (
             SELECT 1 FROM sync_board_column_tombstone_apply AS reg
             WHERE reg.column_id = OLD.id
               AND reg.from_hlc IS OLD.tombstoned_at
               AND reg.to_hlc IS NEW.tombstoned_at
               AND ((reg.mode = 'apply_min'
                     AND (reg.from_hlc IS NULL
                          OR reg.to_hlc COLLATE BINARY < reg.from_hlc COLLATE BINARY))
                    OR (reg.mode = 'epoch_rebase'
                        AND reg.to_hlc COLLATE BINARY > reg.from_hlc COLLATE BINARY))
               AND EXISTS (
                   SELECT 1 FROM oplog AS op
                   WHERE op.op_id = reg.op_id
                     AND op.entity = 'board_column'
                     AND op.kind = 'tombstone'
                     AND op.entity_id = OLD.id
                     AND op.hlc IS NEW.tombstoned_at)))
BEGIN
    SELECT RAISE(ABORT, '列的墓碑只能由登记的 tombstone writer 改写');
END;

CREATE TRIGGER trg_board_column_tombstone_consume
AFTER UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN NEW.tombstoned_at IS NOT OLD.tombstoned_at
BEGIN
    DELETE FROM sync_board_column_tombstone_apply WHERE column_id = NEW.id;
END;

CREATE TRIGGER trg_board_column_no_delete
BEFORE DELETE ON board_column
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, '列是史实,只可 tombstone 不可删行');
END;
)sql";

}  // namespace quorvel::db::migration_sql
