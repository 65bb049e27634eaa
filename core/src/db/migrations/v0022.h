// Schema migration 22: the replay flag; stage couplings become guards that replay passes.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Adds the sync_replay_active flag table and rebuilds items without its table-level checks on
// stage, position, due date and priority. Those rules return as insert and update triggers that
// stand aside while the flag row exists, as do the seal and delete guards. The position index
// comes back without UNIQUE. As in migration 21, foreign keys are off so that the drop does not
// cascade into the tables that refer to items, and the triggers follow the copy so that they do
// not refuse existing rows.
inline constexpr std::string_view V0022 = R"sql(
PRAGMA foreign_keys = OFF;

BEGIN;

-- No row in normal operation. A writer that records facts from another
-- authoritative source (remote ops, a snapshot) inserts the one row inside
-- its transaction and deletes it before committing; guards that must let
-- such facts through test for it.
CREATE TABLE sync_replay_active (
    flag INTEGER NOT NULL PRIMARY KEY CHECK (flag = 1)
);

-- Two devices that insert into the same gap compute the same key, so
-- positions stop being unique and the couplings become guards.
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
    born_stage TEXT
);

INSERT INTO items_new (id, content, stage, created_at, updated_at, archived_at,
                       due_on, priority, position, sealed_at, born_stage)
SELECT id, content, stage, created_at, updated_at, archived_at,
       due_on, priority, position, sealed_at, born_stage
FROM items;

DROP TABLE items;
ALTER TABLE items_new RENAME TO items;

CREATE INDEX idx_items_stage_created ON items (stage, created_at);
CREATE INDEX idx_items_stage_updated ON items (stage, updated_at);
CREATE INDEX idx_items_stage_position ON items (stage, position)
    WHERE archived_at IS NULL AND sealed_at IS NULL AND position IS NOT NULL;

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
BEGIN
    SELECT RAISE(ABORT, '新条目不能直接带归档标记');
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

CREATE TRIGGER trg_item_stage_position_coupled_insert
BEFORE INSERT ON items
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
     AND NOT ((NEW.stage IN ('todo', 'doing', 'confirming', 'done') AND NEW.position IS NOT NULL)
              OR (NEW.stage IN ('inbox', 'filed') AND NEW.position IS NULL))
BEGIN
    SELECT RAISE(ABORT, '任务阶段必须有排序键,灵感阶段不得有排序键');
END;

CREATE TRIGGER trg_item_stage_position_coupled_update
BEFORE UPDATE OF stage, position ON items
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
     AND NOT ((NEW.stage IN ('todo', 'doing', 'confirming', 'done') AND NEW.position IS NOT NULL)
              OR (NEW.stage IN ('inbox', 'filed') AND NEW.position IS NULL))
BEGIN
    SELECT RAISE(ABORT, '任务阶段必须有排序键,灵感阶段不得有排序键');
END;

CREATE TRIGGER trg_item_idea_no_task_attrs_insert
BEFORE INSERT ON items
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
     AND NEW.stage IN ('inbox', 'filed')
     AND (NEW.due_on IS NOT NULL OR NEW.priority IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, '灵感不带截止日期与优先级');
END;

CREATE TRIGGER trg_item_idea_no_task_attrs_update
BEFORE UPDATE OF stage, due_on, priority ON items
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
     AND NEW.stage IN ('inbox', 'filed')
     AND (NEW.due_on IS NOT NULL OR NEW.priority IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, '灵感不带截止日期与优先级');
END;

COMMIT;

PRAGMA foreign_keys = ON;
)sql";

}  // namespace quorvel::db::migration_sql
