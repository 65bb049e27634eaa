// Schema migration 27: the quarantine of refused remote ops.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0027 = R"sql(
BEGIN;

-- At most one refused remote op per origin device, kept so that it can be
-- validated again after an upgrade. Local bookkeeping, never synchronised.
CREATE TABLE sync_quarantine (
    origin TEXT PRIMARY KEY,
    op_id TEXT NOT NULL,
    origin_seq INTEGER NOT NULL,
    op_blob BLOB,
    op_sha256 TEXT,
    reason TEXT NOT NULL,
    error_stage TEXT NOT NULL CHECK (error_stage IN ('shape', 'apply')),
    relay_from_first TEXT,
    relay_from_last TEXT,
    validator_ver INTEGER NOT NULL,
    at TEXT NOT NULL,
    CHECK (op_blob IS NOT NULL OR op_sha256 IS NOT NULL)
);

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
