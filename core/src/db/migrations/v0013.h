// Schema migration 13: the confirming status of tasks.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0013 = R"sql(
PRAGMA foreign_keys = OFF;

BEGIN;

CREATE TABLE tasks_new (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('todo', 'doing', 'confirming', 'done')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT,
    due_on TEXT CHECK (due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on)),
    priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
    topic_id TEXT REFERENCES topics(id) ON DELETE SET NULL,
    position INTEGER NOT NULL CHECK (typeof(position) = 'integer' AND position >= 0)
);

INSERT INTO tasks_new (id, title, status, created_at, updated_at, archived_at,
                       due_on, priority, topic_id, position)
SELECT id, title, status, created_at, updated_at, archived_at,
       due_on, priority, topic_id, position
FROM tasks;

DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;

CREATE INDEX idx_tasks_status_updated_at ON tasks (status, updated_at);
CREATE INDEX idx_tasks_topic_id ON tasks (topic_id);
CREATE UNIQUE INDEX idx_tasks_status_position ON tasks (status, position)
    WHERE archived_at IS NULL;

COMMIT;

PRAGMA foreign_keys = ON;
)sql";

}  // namespace quorvel::db::migration_sql
