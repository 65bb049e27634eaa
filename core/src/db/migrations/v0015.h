// Schema migration 15: topics lose their summary.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0015 = R"sql(
BEGIN;

ALTER TABLE topics DROP COLUMN summary;

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
