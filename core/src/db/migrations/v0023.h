// Schema migration 23: replay may renumber an image; image counters are repaired.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0023 = R"sql(
BEGIN;

-- Replay moves the later of two images that took the same number, so the
-- number alone may change, and only while replay is writing.
DROP TRIGGER trg_item_image_immutable;

CREATE TRIGGER trg_item_image_immutable
BEFORE UPDATE ON item_image
FOR EACH ROW
WHEN NOT (EXISTS (SELECT 1 FROM sync_replay_active)
          AND NEW.id IS OLD.id
          AND NEW.item_id IS OLD.item_id
          AND NEW.data IS OLD.data
          AND NEW.mime IS OLD.mime
          AND NEW.created_at IS OLD.created_at)
BEGIN
    SELECT RAISE(ABORT, 'item_image 只追加 / 删除,不可修改(换图请删旧加新;回放顺延仅改 seq)');
END;

-- A counter is never below a number its item's images use.
INSERT INTO item_image_counter (item_id, last_seq)
SELECT item_id, MAX(seq)
FROM item_image
WHERE item_id NOT IN (SELECT item_id FROM item_image_counter)
GROUP BY item_id;

UPDATE item_image_counter
SET last_seq = (SELECT MAX(seq) FROM item_image AS img
                WHERE img.item_id = item_image_counter.item_id)
WHERE last_seq < (SELECT MAX(seq) FROM item_image AS img
                  WHERE img.item_id = item_image_counter.item_id);

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
