// Schema migration 37: the op log in its final form, admitting board_column ops.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
// The table statement in the middle is shared with epoch::OPLOG_TABLE_DDL.
#pragma once

#include <string_view>

#include "db/migrations/join_text.h"
#include "db/migrations/oplog_table_sql.h"

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0037_BEFORE_OPLOG_TABLE = R"sql(
-- Release policy: the writer half of the pair with version 36 (the entity
-- board_column: create, set_field, tombstone).
--
-- The op log is rebuilt without any rename: the column tombstone guard reads
-- oplog, and SQLite re-checks the whole schema on a rename, which fails
-- while the table is absent. So the rows wait in a plain carry table, and
-- nothing may touch board_column.tombstoned_at until oplog is back. Row ids
-- are carried too, so the log's row order is unchanged.
CREATE TABLE oplog_carry AS
SELECT rowid AS carried_rowid, op_id, hlc, entity, entity_id, kind, payload, origin_seq
FROM oplog;

DROP TABLE oplog;

CREATE TABLE oplog)sql";

inline constexpr std::string_view V0037_AFTER_OPLOG_TABLE = R"sql(;

INSERT INTO oplog (rowid, op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT carried_rowid, op_id, hlc, entity, entity_id, kind, payload, origin_seq
FROM oplog_carry
ORDER BY carried_rowid;

DROP TABLE oplog_carry;

-- These texts are the ones compaction uses when it rebuilds the log.
CREATE UNIQUE INDEX idx_oplog_hlc ON oplog (hlc);
CREATE INDEX idx_oplog_entity ON oplog (entity, entity_id);
CREATE UNIQUE INDEX idx_oplog_origin_seq ON oplog (origin, origin_seq);

CREATE TRIGGER trg_oplog_immutable
BEFORE UPDATE ON oplog
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'op 是史实,不可改写');
END;

CREATE TRIGGER trg_oplog_no_delete
BEFORE DELETE ON oplog
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'op 是史实,不可删除');
END;
)sql";

inline constexpr std::string_view V0037 =
    join_text<V0037_BEFORE_OPLOG_TABLE, OPLOG_TABLE_AFTER_NAME, V0037_AFTER_OPLOG_TABLE>;

}  // namespace quorvel::db::migration_sql
