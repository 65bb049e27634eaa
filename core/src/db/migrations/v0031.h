// Schema migration 31: topics get an ordering key and a kind.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0031 = R"sql(
-- Release policy: vocabulary change shipped in a single release (topic
-- set_field ops may name position and kind).
--
-- No back-fill here: the start-up healing gives the topics their keys and
-- emits the matching ops, so that every device learns the same keys.
ALTER TABLE topics ADD COLUMN position TEXT;
ALTER TABLE topics ADD COLUMN kind TEXT;
)sql";

}  // namespace quorvel::db::migration_sql
