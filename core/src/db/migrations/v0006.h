// Schema migration 6: due dates and priorities of tasks.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0006 = R"sql(
ALTER TABLE tasks ADD COLUMN due_on TEXT
    CHECK (due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on));
ALTER TABLE tasks ADD COLUMN priority INTEGER
    CHECK (priority IS NULL OR priority IN (1, 2, 3));

CREATE TRIGGER trg_task_meta_frozen_while_archived
BEFORE UPDATE OF due_on, priority ON tasks
FOR EACH ROW
WHEN OLD.archived_at IS NOT NULL
     AND (NEW.due_on IS NOT OLD.due_on OR NEW.priority IS NOT OLD.priority)
BEGIN
    SELECT RAISE(ABORT, '已归档任务的截止日期与优先级不可修改');
END;
)sql";

}  // namespace quorvel::db::migration_sql
