// Schema migration 29: no change: the first body run by the runner-owned transaction.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0029 = R"sql(
-- Release policy: local-only schema change (there is none); old and new
-- devices mix safely.
--
-- From this version on, a migration is a transaction body: the runner opens
-- the immediate transaction, checks foreign keys, writes the version and
-- commits. Every database takes this one empty step with the new runner
-- before any real change depends on it.
)sql";

}  // namespace quorvel::db::migration_sql
