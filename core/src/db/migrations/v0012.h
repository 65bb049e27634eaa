// Schema migration 12: one source note per task at most.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0012 = R"sql(
PRAGMA foreign_keys = OFF;

BEGIN;

CREATE TABLE task_note_new (
    task_id TEXT PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
    note_id TEXT NOT NULL UNIQUE REFERENCES notes(id) ON DELETE CASCADE
);

-- Of the many-to-many links, a link survives only when it is the oldest
-- (smallest row id) of its note and also the oldest of its task; a task
-- that loses its link keeps no source note.
INSERT INTO task_note_new (task_id, note_id)
SELECT link.task_id, link.note_id
FROM task_note AS link
WHERE link.rowid = (SELECT MIN(rowid) FROM task_note WHERE note_id = link.note_id)
  AND link.rowid = (SELECT MIN(rowid) FROM task_note WHERE task_id = link.task_id);

DROP TABLE task_note;
ALTER TABLE task_note_new RENAME TO task_note;

COMMIT;

PRAGMA foreign_keys = ON;
)sql";

}  // namespace quorvel::db::migration_sql
