// Schema migration 25: a snapshot import may insert sealed rows and rows born elsewhere.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0025 = R"sql(
BEGIN;

DROP TRIGGER trg_item_no_insert_sealed;
DROP TRIGGER trg_item_born_stage_required;

CREATE TRIGGER trg_item_no_insert_sealed
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新条目不能直接带归档标记');
END;

CREATE TRIGGER trg_item_born_stage_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN (NEW.born_stage IS NULL OR NEW.born_stage IS NOT NEW.stage)
     AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
    SELECT RAISE(ABORT, '新条目必须如实记录出生态(born_stage = 插入时的 stage)');
END;

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
