// Schema migration 1: notes and tasks as two entities, topics, links, rejected suggestions.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0001 = R"sql(
-- The earlier two-entity model: ideas ("notes") and tasks live in separate
-- tables and are linked many to many. Versions 10 to 14 fold them into one
-- items table.
CREATE TABLE notes (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('inbox', 'processed', 'archived')),
    created_at TEXT NOT NULL
);

CREATE TABLE topics (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    summary TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE note_topic (
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE,
    PRIMARY KEY (note_id, topic_id)
);

CREATE TABLE tasks (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('suggested', 'todo', 'doing', 'done')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE task_note (
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    PRIMARY KEY (task_id, note_id)
);

CREATE TABLE rejected_suggestions (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL CHECK (type IN ('task', 'topic')),
    fingerprint TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (type, fingerprint)
);

CREATE INDEX idx_notes_status_created_at ON notes (status, created_at);
CREATE INDEX idx_tasks_status_updated_at ON tasks (status, updated_at);
CREATE INDEX idx_note_topic_topic_id ON note_topic (topic_id);
CREATE INDEX idx_task_note_note_id ON task_note (note_id);
)sql";

}  // namespace quorvel::db::migration_sql
