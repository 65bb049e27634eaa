// Schema migration 9: suggested tasks, not undone ones, are what may not be archived.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0009 = R"sql(
DROP TRIGGER IF EXISTS trg_task_archived_only_done_insert;
DROP TRIGGER IF EXISTS trg_task_archived_only_done_update;

CREATE TRIGGER trg_task_archived_not_suggested_insert
BEFORE INSERT ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status = 'suggested'
BEGIN
    SELECT RAISE(ABORT, '建议任务不可归档');
END;

CREATE TRIGGER trg_task_archived_not_suggested_update
BEFORE UPDATE OF archived_at, status ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status = 'suggested'
BEGIN
    SELECT RAISE(ABORT, '建议任务不可归档');
END;
)sql";

}  // namespace quorvel::db::migration_sql
