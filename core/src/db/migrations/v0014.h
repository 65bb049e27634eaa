// Schema migration 14: notes and tasks merge into the single items table.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Moves notes, tasks, their topic links and their history into items, item_topic and
// item_revisions, then drops the five old tables. Steps 1 to 3 split the old rows into linked
// pairs, tasks alone and notes alone, so that each row is taken once. Steps 4 and 5 must follow
// the same choice of id: a linked task lives on under its note's id, and its own id is gone. The
// old tables are read until the last copy, so the drops come after it. One transaction covers the
// copy, the drops and the new guards.
inline constexpr std::string_view V0014 = R"sql(
PRAGMA foreign_keys = OFF;

BEGIN;

DROP TABLE IF EXISTS items;
DROP TABLE IF EXISTS item_topic;
DROP TABLE IF EXISTS item_revisions;

-- One row per item: an idea stands in inbox or filed, a task in one of the
-- four task stages. Only tasks carry a position, a due date or a priority.
CREATE TABLE items (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    stage TEXT NOT NULL
        CHECK (stage IN ('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT,
    due_on TEXT CHECK (due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on)),
    priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
    position INTEGER CHECK (position IS NULL OR (typeof(position) = 'integer' AND position >= 0)),
    CHECK ((stage IN ('todo', 'doing', 'confirming', 'done')) = (position IS NOT NULL)),
    CHECK (stage IN ('todo', 'doing', 'confirming', 'done')
           OR (due_on IS NULL AND priority IS NULL))
);

CREATE TABLE item_topic (
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE,
    PRIMARY KEY (item_id, topic_id)
);

CREATE TABLE item_revisions (
    revision_id INTEGER PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    archived_at TEXT NOT NULL
);

-- 1. A task with its source note becomes one item under the note's id: the
--    task's title and state, the note's creation time.
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at,
                   due_on, priority, position)
SELECT n.id, t.title, t.status, n.created_at, t.updated_at, t.archived_at,
       t.due_on, t.priority, t.position
FROM tasks AS t
JOIN task_note AS tn ON tn.task_id = t.id
JOIN notes AS n ON n.id = tn.note_id;

-- 2. A task without a source note keeps its own id and columns.
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at,
                   due_on, priority, position)
SELECT t.id, t.title, t.status, t.created_at, t.updated_at, t.archived_at,
       t.due_on, t.priority, t.position
FROM tasks AS t
WHERE NOT EXISTS (
    SELECT 1 FROM task_note AS tn JOIN notes AS n ON n.id = tn.note_id
    WHERE tn.task_id = t.id
);

-- 3. A note without a task becomes an idea; processed and archived notes
--    are filed, and an archived note goes to the trash at its creation time.
--    A task id equal to a note id fails here and rolls everything back.
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at,
                   due_on, priority, position)
SELECT n.id, n.content,
       CASE WHEN n.status = 'inbox' THEN 'inbox' ELSE 'filed' END,
       n.created_at, n.created_at,
       CASE WHEN n.status = 'archived' THEN n.created_at END,
       NULL, NULL, NULL
FROM notes AS n
WHERE NOT EXISTS (
    SELECT 1 FROM task_note AS tn JOIN tasks AS t ON t.id = tn.task_id
    WHERE tn.note_id = n.id
);

-- 4. Topic links: every note's links, then each task's topic under the id of
--    its item where that link is not there yet.
INSERT INTO item_topic (item_id, topic_id)
SELECT note_id, topic_id FROM note_topic;

INSERT INTO item_topic (item_id, topic_id)
SELECT task_item.item_id, task_item.topic_id
FROM (
    SELECT COALESCE(
               (SELECT n.id FROM task_note AS tn JOIN notes AS n ON n.id = tn.note_id
                WHERE tn.task_id = t.id),
               t.id) AS item_id,
           t.topic_id AS topic_id
    FROM tasks AS t
    WHERE t.topic_id IS NOT NULL
) AS task_item
WHERE NOT EXISTS (
    SELECT 1 FROM item_topic AS it
    WHERE it.item_id = task_item.item_id AND it.topic_id = task_item.topic_id
);

-- 5. History: every note revision in row-id order (some databases named the
--    key column id, so it is read as rowid), then, for a task whose title
--    differs from its note's text, that text as the newest revision.
INSERT INTO item_revisions (item_id, content, archived_at)
SELECT note_id, content, archived_at FROM note_revisions ORDER BY rowid;

INSERT INTO item_revisions (item_id, content, archived_at)
SELECT n.id, n.content, t.updated_at
FROM tasks AS t
JOIN task_note AS tn ON tn.task_id = t.id
JOIN notes AS n ON n.id = tn.note_id
WHERE n.content IS NOT t.title
ORDER BY t.rowid;

DROP TABLE note_topic;
DROP TABLE task_note;
DROP TABLE note_revisions;
DROP TABLE tasks;
DROP TABLE notes;

CREATE INDEX idx_items_stage_created ON items (stage, created_at);
CREATE INDEX idx_items_stage_updated ON items (stage, updated_at);
CREATE UNIQUE INDEX idx_items_stage_position ON items (stage, position)
    WHERE archived_at IS NULL AND position IS NOT NULL;
CREATE INDEX idx_item_topic_topic_id ON item_topic (topic_id);
CREATE INDEX idx_item_revisions_item_id ON item_revisions (item_id, revision_id);

CREATE TRIGGER trg_item_archive_on_edit
BEFORE UPDATE OF content ON items
FOR EACH ROW
WHEN NEW.content IS NOT OLD.content
BEGIN
    INSERT INTO item_revisions (item_id, content, archived_at)
    VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

CREATE TRIGGER trg_item_revision_immutable
BEFORE UPDATE ON item_revisions
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, '历史版本不可修改(item_revisions 只追加)');
END;

CREATE TRIGGER trg_item_no_delete_live_organized
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.archived_at IS NULL AND OLD.stage <> 'inbox'
BEGIN
    SELECT RAISE(ABORT, '只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除');
END;

COMMIT;

PRAGMA foreign_keys = ON;
)sql";

}  // namespace quorvel::db::migration_sql
