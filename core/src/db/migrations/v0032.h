// Schema migration 32: thumbnails of images.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0032 = R"sql(
-- Release policy: local-only schema change. Thumbnails are derived on each
-- device, never synchronised and safe to empty at any time.
--
-- An ordinary row-id table: thumbnails of several kilobytes would overflow
-- the pages of a table without row ids.
CREATE TABLE item_image_thumb (
    image_id TEXT NOT NULL PRIMARY KEY REFERENCES item_image(id) ON DELETE CASCADE,
    spec TEXT NOT NULL CHECK (typeof(spec) = 'text' AND length(spec) > 0),
    data BLOB NOT NULL
        CHECK (typeof(data) = 'blob' AND length(data) > 0 AND length(data) <= 131072),
    created_at TEXT NOT NULL
);
)sql";

}  // namespace quorvel::db::migration_sql
