// Schema migration 10: tasks without suggestions and with a required position.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0010 = R"sql(
-- Rebuilds tasks, which task_note refers to: foreign keys must be off, and
-- that pragma does nothing inside a transaction, so it comes first.
PRAGMA foreign_keys = OFF;

BEGIN;

DROP TABLE IF EXISTS tasks_new;

CREATE TABLE tasks_new (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('todo', 'doing', 'done')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT,
    due_on TEXT CHECK (due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on)),
    priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
    topic_id TEXT REFERENCES topics(id) ON DELETE SET NULL,
    position INTEGER NOT NULL CHECK (typeof(position) = 'integer' AND position >= 0)
);

-- Suggestions become todo tasks behind the real ones. Live rows are
-- numbered again from 0 within each status; archived rows keep their old
-- position. A position that is not a non-negative integer counts as 0.
INSERT INTO tasks_new (id, title, status, created_at, updated_at, archived_at,
                       due_on, priority, topic_id, position)
SELECT id, title, new_status, created_at, updated_at, archived_at,
       due_on, priority, topic_id,
       CASE
           WHEN archived_at IS NULL THEN
               ROW_NUMBER() OVER (
                   PARTITION BY new_status, archived_at IS NULL
                   ORDER BY was_suggested, old_position, updated_at DESC, id
               ) - 1
           ELSE old_position
       END
FROM (
    SELECT id, title, created_at, updated_at, archived_at, due_on, priority, topic_id,
           CASE WHEN status = 'suggested' THEN 'todo' ELSE status END AS new_status,
           status = 'suggested' AS was_suggested,
           CASE WHEN typeof(position) = 'integer' AND position >= 0 THEN position ELSE 0 END
               AS old_position
    FROM tasks
);

DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;

CREATE INDEX idx_tasks_status_updated_at ON tasks (status, updated_at);
CREATE INDEX idx_tasks_topic_id ON tasks (topic_id);
CREATE UNIQUE INDEX idx_tasks_status_position ON tasks (status, position)
    WHERE archived_at IS NULL;

DROP TABLE rejected_suggestions;

COMMIT;

PRAGMA foreign_keys = ON;
)sql";

}  // namespace quorvel::db::migration_sql
