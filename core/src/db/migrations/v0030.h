// Schema migration 30: the time an item last entered the done column.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0030 = R"sql(
-- Release policy: vocabulary change shipped in a single release (item
-- set_field ops may name done_at).
ALTER TABLE items ADD COLUMN done_at TEXT;

CREATE TRIGGER trg_item_no_insert_done_at
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.done_at IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新条目不能直接带完成时间(done_at 由进入「已完成」时盖)');
END;
)sql";

}  // namespace quorvel::db::migration_sql
