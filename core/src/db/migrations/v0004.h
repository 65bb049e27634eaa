// Schema migration 4: processed notes cannot be deleted.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0004 = R"sql(
CREATE TRIGGER trg_note_no_delete_processed
BEFORE DELETE ON notes
FOR EACH ROW
WHEN OLD.status = 'processed'
BEGIN
    SELECT RAISE(ABORT, '已处理的灵感不可直接删除');
END;
)sql";

}  // namespace quorvel::db::migration_sql
