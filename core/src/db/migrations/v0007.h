// Schema migration 7: a task's topic.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0007 = R"sql(
ALTER TABLE tasks ADD COLUMN topic_id TEXT REFERENCES topics(id) ON DELETE SET NULL;

CREATE INDEX idx_tasks_topic_id ON tasks (topic_id);
)sql";

}  // namespace quorvel::db::migration_sql
