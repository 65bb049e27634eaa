// Schema migration 16: images of items and their numbering counters.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0016 = R"sql(
BEGIN;

-- The highest image number ever given out per item, so that a deleted
-- number is never handed out again.
CREATE TABLE item_image_counter (
    item_id TEXT NOT NULL PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
    last_seq INTEGER NOT NULL CHECK (typeof(last_seq) = 'integer' AND last_seq >= 0)
);

CREATE TABLE item_image (
    id TEXT NOT NULL PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),
    data BLOB NOT NULL CHECK (typeof(data) = 'blob' AND length(data) > 0),
    mime TEXT NOT NULL CHECK (mime IN ('image/png', 'image/jpeg', 'image/webp', 'image/gif')),
    created_at TEXT NOT NULL,
    UNIQUE (item_id, seq)
);

CREATE TRIGGER trg_item_image_immutable
BEFORE UPDATE ON item_image
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'item_image 只追加 / 删除,不可修改(换图请删旧加新)');
END;

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
