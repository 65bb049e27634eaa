// Schema migration 26: a colour for topics.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0026 = R"sql(
-- A synchronised field: topic set_field ops may now name it.
ALTER TABLE topics ADD COLUMN color TEXT;
)sql";

}  // namespace quorvel::db::migration_sql
