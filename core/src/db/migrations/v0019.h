// Schema migration 19: the key/value facts of the space on this device, with the frozen device id.
// First runner form, its own transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0019 = R"sql(
BEGIN;

CREATE TABLE sync_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TRIGGER trg_sync_meta_device_id_frozen
BEFORE UPDATE ON sync_meta
FOR EACH ROW
WHEN OLD.key = 'device_id'
BEGIN
    SELECT RAISE(ABORT, '设备身份不可改写');
END;

CREATE TRIGGER trg_sync_meta_device_id_no_delete
BEFORE DELETE ON sync_meta
FOR EACH ROW
WHEN OLD.key = 'device_id'
BEGIN
    SELECT RAISE(ABORT, '设备身份不可删除');
END;

COMMIT;
)sql";

}  // namespace quorvel::db::migration_sql
