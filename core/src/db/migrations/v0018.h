// Schema migration 18: the stage an item was born in.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0018 = R"sql(
BEGIN;

-- Rows older than this column keep NULL: their birth stage is unknown.
ALTER TABLE items ADD COLUMN born_stage TEXT;

CREATE TRIGGER trg_item_born_stage_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.born_stage IS NULL OR NEW.born_stage IS NOT NEW.stage
BEGIN
    SELECT RAISE(ABORT, '新条目必须如实记录出生态(born_stage = 插入时的 stage)');
END;

CREATE TRIGGER trg_item_born_stage_frozen
BEFORE UPDATE OF born_stage ON items
FOR EACH ROW
WHEN NEW.born_stage IS NOT OLD.born_stage
BEGIN
    SELECT RAISE(ABORT, '出生态是史实,不可修改');
END;

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
