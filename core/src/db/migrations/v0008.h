// Schema migration 8: an integer board position for tasks.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0008 = R"sql(
ALTER TABLE tasks ADD COLUMN position INTEGER;

-- Existing tasks are ordered within their status: dated tasks first by due
-- date, then prioritised ones by falling priority, then the most recently
-- changed, then by id. This runs before the unique index and the position
-- guards exist.
UPDATE tasks
SET position = ranked.rank_in_status
FROM (
    SELECT id,
           ROW_NUMBER() OVER (
               PARTITION BY status
               ORDER BY due_on IS NULL, due_on, priority IS NULL, priority DESC,
                        updated_at DESC, id
           ) - 1 AS rank_in_status
    FROM tasks
) AS ranked
WHERE ranked.id = tasks.id;

CREATE UNIQUE INDEX idx_tasks_status_position ON tasks (status, position)
    WHERE archived_at IS NULL;

CREATE TRIGGER trg_task_position_valid_insert
BEFORE INSERT ON tasks
FOR EACH ROW
WHEN NEW.position IS NULL OR typeof(NEW.position) <> 'integer' OR NEW.position < 0
BEGIN
    SELECT RAISE(ABORT, '任务位置必须是非负整数');
END;

CREATE TRIGGER trg_task_position_valid_update
BEFORE UPDATE OF position ON tasks
FOR EACH ROW
WHEN NEW.position IS NULL OR typeof(NEW.position) <> 'integer' OR NEW.position < 0
BEGIN
    SELECT RAISE(ABORT, '任务位置必须是非负整数');
END;
)sql";

}  // namespace quorvel::db::migration_sql
