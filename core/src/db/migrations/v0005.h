// Schema migration 5: archiving of done tasks.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0005 = R"sql(
ALTER TABLE tasks ADD COLUMN archived_at TEXT;

CREATE TRIGGER trg_task_frozen_while_archived
BEFORE UPDATE OF status ON tasks
FOR EACH ROW
WHEN OLD.archived_at IS NOT NULL AND NEW.status IS NOT OLD.status
BEGIN
    SELECT RAISE(ABORT, '已归档任务的状态不可修改');
END;

CREATE TRIGGER trg_task_archived_only_done_insert
BEFORE INSERT ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status <> 'done'
BEGIN
    SELECT RAISE(ABORT, '只有已完成的任务可以归档');
END;

CREATE TRIGGER trg_task_archived_only_done_update
BEFORE UPDATE OF archived_at, status ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status <> 'done'
BEGIN
    SELECT RAISE(ABORT, '只有已完成的任务可以归档');
END;

-- Archived tasks may now be deleted as well as suggestions.
DROP TRIGGER trg_task_no_delete_user_state;

CREATE TRIGGER trg_task_no_delete_user_state
BEFORE DELETE ON tasks
FOR EACH ROW
WHEN OLD.status <> 'suggested' AND OLD.archived_at IS NULL
BEGIN
    SELECT RAISE(ABORT, '只有建议任务或已归档任务可以直接删除');
END;
)sql";

}  // namespace quorvel::db::migration_sql
