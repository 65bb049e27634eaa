#include "replay/log_index.h"

namespace quorvel::replay {
namespace {

// Columns without a declared type have no affinity, so every value keeps
// the storage class json_extract gave it and compares exactly as it did in
// the log's own queries (a payload's number never equals a bound text).
constexpr std::string_view kCreateTables = R"sql(
CREATE TEMP TABLE replay_log_index_state (
    schema_version INTEGER NOT NULL,  -- the file's schema cookie the index was built under
    folded_to INTEGER NOT NULL        -- the last oplog rowid folded in
);
INSERT INTO temp.replay_log_index_state (schema_version, folded_to) VALUES (-1, 0);
CREATE TEMP TABLE replay_field_write (
    entity, entity_id,
    is_create,  -- 1 for the entity's create (a write of every field, field ''), else 0
    field,      -- json_extract(payload, '$.field') of a set_field
    hlc NOT NULL,
    PRIMARY KEY (entity, entity_id, is_create, field)
) WITHOUT ROWID;
CREATE TEMP TABLE replay_image_add (
    item_id,  -- json_extract(payload, '$.item_id'); an add without one names no item
    hlc,
    image_id NOT NULL,
    seq,      -- CAST(json_extract(payload, '$.seq') AS INTEGER)
    PRIMARY KEY (item_id, hlc)  -- an item's adds side by side, in HLC order
) WITHOUT ROWID;
)sql";

constexpr std::string_view kTablesExist =
    "SELECT count(*) FROM temp.sqlite_master WHERE type = 'table' AND "
    "name = 'replay_log_index_state'";

// The rowid range ?1 < rowid <= ?2 is the walk; the unary plus keeps the
// planner from walking idx_oplog_entity instead.
constexpr std::string_view kFoldFieldWrites =
    "INSERT INTO temp.replay_field_write (entity, entity_id, is_create, field, hlc) "
    "SELECT entity, entity_id, kind = 'create', "
    "CASE kind WHEN 'create' THEN '' ELSE json_extract(payload, '$.field') END, hlc "
    "FROM main.oplog WHERE rowid > ?1 AND rowid <= ?2 AND (+kind = 'create' OR "
    "(+kind = 'set_field' AND json_extract(payload, '$.field') IS NOT NULL)) "
    "ON CONFLICT DO UPDATE SET hlc = max(hlc, excluded.hlc)";

constexpr std::string_view kFoldImageAdds =
    "INSERT INTO temp.replay_image_add (item_id, hlc, image_id, seq) "
    "SELECT json_extract(payload, '$.item_id'), hlc, entity_id, "
    "CAST(json_extract(payload, '$.seq') AS INTEGER) "
    "FROM main.oplog WHERE rowid > ?1 AND rowid <= ?2 AND +entity = 'image' "
    "AND +kind = 'image_add' AND json_extract(payload, '$.item_id') IS NOT NULL";

Status ensure_tables(db::Connection& conn) {
  QV_ASSIGN(std::optional<int64_t> exists, conn.query_int_cached(kTablesExist));
  if (exists.value_or(0) > 0) return {};
  return conn.exec(kCreateTables);
}

// Folds the log rows past the last one folded in; starts again from an
// empty index when the file's schema changed since, since rowids then no
// longer say what was folded.
Status fold_log_tail(db::Connection& conn) {
  QV_TRY(ensure_tables(conn));
  // Read first: inside a deferred transaction this starts the read of the
  // file, so the rowid and the cookie below belong to the rows read later.
  QV_ASSIGN(std::optional<int64_t> last, conn.query_int_cached("SELECT max(rowid) FROM main.oplog"));
  QV_ASSIGN(std::optional<int64_t> schema, conn.query_int_cached("PRAGMA main.schema_version"));
  QV_ASSIGN(db::Statement state,
            conn.prepare_cached(
                "SELECT schema_version, folded_to FROM temp.replay_log_index_state"));
  QV_ASSIGN(bool has_state, state.step());
  int64_t built_under = has_state ? state.column_int64(0) : -1;
  int64_t folded_to = has_state ? state.column_int64(1) : 0;
  state.reset();

  const int64_t cookie = schema.value_or(0);
  const int64_t tail = last.value_or(0);
  if (built_under == cookie && folded_to == tail) return {};
  if (built_under != cookie || folded_to > tail) {
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_field_write"));
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_image_add"));
    folded_to = 0;
  }
  if (tail > folded_to) {
    QV_TRY(conn.execute_cached(kFoldFieldWrites, folded_to, tail));
    QV_TRY(conn.execute_cached(kFoldImageAdds, folded_to, tail));
  }
  QV_TRY(conn.execute_cached(
      "UPDATE temp.replay_log_index_state SET schema_version = ?1, folded_to = ?2", cookie, tail));
  return {};
}

// Inside a savepoint, so that a fold that fails half way leaves nothing
// behind even when the caller's transaction goes on, and so that outside
// a transaction the fold reads one state of the file.
Status catch_up(db::Connection& conn) {
  QV_TRY(conn.execute_cached("SAVEPOINT replay_log_index"));
  Status folded = fold_log_tail(conn);
  if (!folded) {
    (void)conn.exec("ROLLBACK TO replay_log_index");
    (void)conn.exec("RELEASE replay_log_index");
    return folded;
  }
  QV_TRY(conn.execute_cached("RELEASE replay_log_index"));
  return {};
}

}  // namespace

Result<std::optional<std::string>> latest_field_write_hlc(db::Connection& conn,
                                                          std::string_view entity,
                                                          std::string_view entity_id,
                                                          std::string_view field) {
  QV_TRY(catch_up(conn));
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached("SELECT max(hlc) FROM temp.replay_field_write WHERE entity = ?1 "
                                "AND entity_id = ?2 AND (is_create = 1 OR (is_create = 0 AND "
                                "field = ?3))"));
  QV_TRY(stmt.bind_all(entity, entity_id, field));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

Result<std::vector<LoggedImageAdd>> logged_image_adds(db::Connection& conn,
                                                      std::string_view item_id) {
  QV_TRY(catch_up(conn));
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached("SELECT image_id, hlc, seq FROM temp.replay_image_add "
                                "WHERE item_id = ?1 ORDER BY hlc"));
  QV_TRY(stmt.bind_all(item_id));
  std::vector<LoggedImageAdd> adds;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    adds.push_back(LoggedImageAdd{stmt.column_text(0), stmt.column_text(1), stmt.column_int64(2)});
  }
  return adds;
}

}  // namespace quorvel::replay
