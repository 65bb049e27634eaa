// Schema migration 2: guards of the task lifecycle.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0002 = R"sql(
-- A task the user has taken on never falls back to a suggestion, and only
-- suggestions may be deleted outright.
CREATE TRIGGER trg_task_no_demote_to_suggested
BEFORE UPDATE OF status ON tasks
FOR EACH ROW
WHEN NEW.status = 'suggested' AND OLD.status <> 'suggested'
BEGIN
    SELECT RAISE(ABORT, '任务不能退回建议状态');
END;

CREATE TRIGGER trg_task_no_delete_user_state
BEFORE DELETE ON tasks
FOR EACH ROW
WHEN OLD.status <> 'suggested'
BEGIN
    SELECT RAISE(ABORT, '只有建议任务可以直接删除');
END;
)sql";

}  // namespace quorvel::db::migration_sql
