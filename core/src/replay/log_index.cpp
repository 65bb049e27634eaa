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
CREATE TEMP TABLE replay_field_entity (
    entity, entity_id,  -- an entity whose writes replay_field_write holds, all of them
    tombstoned NOT NULL,  -- 1 when the log holds its tombstone (image_tombstone for an image)
    PRIMARY KEY (entity, entity_id)
) WITHOUT ROWID;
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

// A create counts as a write of every field; a set_field's "field" counts
// as json_extract gives it. The log rows ?1 < rowid <= ?2 of the entities
// read before (the unary plus keeps the planner on the rowid range rather
// than idx_oplog_entity).
constexpr std::string_view kFoldFieldWrites =
    "INSERT INTO temp.replay_field_write (entity, entity_id, is_create, field, hlc) "
    "SELECT o.entity, o.entity_id, o.kind = 'create', CASE o.kind WHEN 'create' THEN '' "
    "ELSE json_extract(o.payload, '$.field') END, o.hlc FROM main.oplog o "
    "WHERE o.rowid > ?1 AND o.rowid <= ?2 AND (+o.kind = 'create' OR (+o.kind = 'set_field' "
    "AND json_extract(o.payload, '$.field') IS NOT NULL)) AND EXISTS (SELECT 1 FROM "
    "temp.replay_field_entity f WHERE f.entity = o.entity AND f.entity_id = o.entity_id) "
    "ON CONFLICT DO UPDATE SET hlc = max(hlc, excluded.hlc)";

// The same for one entity's rows up to rowid ?3, read through
// idx_oplog_entity the first time the entity is asked about.
constexpr std::string_view kFillFieldWrites =
    "INSERT INTO temp.replay_field_write (entity, entity_id, is_create, field, hlc) "
    "SELECT o.entity, o.entity_id, o.kind = 'create', CASE o.kind WHEN 'create' THEN '' "
    "ELSE json_extract(o.payload, '$.field') END, o.hlc FROM main.oplog o "
    "WHERE o.entity = ?1 AND o.entity_id = ?2 AND o.rowid <= ?3 AND (o.kind = 'create' OR "
    "(o.kind = 'set_field' AND json_extract(o.payload, '$.field') IS NOT NULL)) "
    "ON CONFLICT DO UPDATE SET hlc = max(hlc, excluded.hlc)";

// The tombstones among the log rows ?1 < rowid <= ?2 of the entities read
// before: kind image_tombstone for an image, tombstone for any other.
constexpr std::string_view kFoldTombstones =
    "UPDATE temp.replay_field_entity SET tombstoned = 1 WHERE tombstoned = 0 AND "
    "(entity, entity_id) IN (SELECT o.entity, o.entity_id FROM main.oplog o WHERE o.rowid > ?1 "
    "AND o.rowid <= ?2 AND +o.kind = CASE +o.entity WHEN 'image' THEN 'image_tombstone' "
    "ELSE 'tombstone' END)";

// One entity, the first time it is asked about: whether its log rows up to
// rowid ?3 hold its tombstone, read through idx_oplog_entity.
constexpr std::string_view kAddEntity =
    "INSERT INTO temp.replay_field_entity (entity, entity_id, tombstoned) VALUES (?1, ?2, "
    "EXISTS (SELECT 1 FROM main.oplog WHERE entity = ?1 AND entity_id = ?2 AND rowid <= ?3 AND "
    "kind = CASE ?1 WHEN 'image' THEN 'image_tombstone' ELSE 'tombstone' END))";

// The image_adds of the log rows ?1 < rowid <= ?2; the first fill (?1 = 0)
// walks the image ops through idx_oplog_entity instead of the whole log.
constexpr std::string_view kFoldImageAdds =
    "INSERT INTO temp.replay_image_add (item_id, hlc, image_id, seq) "
    "SELECT json_extract(payload, '$.item_id'), hlc, entity_id, "
    "CAST(json_extract(payload, '$.seq') AS INTEGER) "
    "FROM main.oplog WHERE rowid > ?1 AND rowid <= ?2 AND +entity = 'image' "
    "AND +kind = 'image_add' AND json_extract(payload, '$.item_id') IS NOT NULL";
constexpr std::string_view kFillImageAdds =
    "INSERT INTO temp.replay_image_add (item_id, hlc, image_id, seq) "
    "SELECT json_extract(payload, '$.item_id'), hlc, entity_id, "
    "CAST(json_extract(payload, '$.seq') AS INTEGER) "
    "FROM main.oplog WHERE entity = 'image' AND kind = 'image_add' AND rowid <= ?1 "
    "AND json_extract(payload, '$.item_id') IS NOT NULL";

Status ensure_tables(db::Connection& conn) {
  QV_ASSIGN(std::optional<int64_t> exists, conn.query_int_cached(kTablesExist));
  if (exists.value_or(0) > 0) return {};
  return conn.exec(kCreateTables);
}

// Folds the log rows past the last one folded in and returns the last
// rowid folded; starts again from an empty index when the file's schema
// changed since, since rowids then no longer say what was folded.
Result<int64_t> fold_log_tail(db::Connection& conn) {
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
  if (built_under == cookie && folded_to == tail) return tail;
  bool fresh = built_under != cookie || folded_to > tail;
  if (fresh) {
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_field_entity"));
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_field_write"));
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_image_add"));
    folded_to = 0;
  }
  if (fresh) {
    // No entity has been read yet: field writes are filled per entity.
    QV_TRY(conn.execute_cached(kFillImageAdds, tail));
  } else if (tail > folded_to) {
    QV_TRY(conn.execute_cached(kFoldFieldWrites, folded_to, tail));
    QV_TRY(conn.execute_cached(kFoldTombstones, folded_to, tail));
    QV_TRY(conn.execute_cached(kFoldImageAdds, folded_to, tail));
  }
  QV_TRY(conn.execute_cached(
      "UPDATE temp.replay_log_index_state SET schema_version = ?1, folded_to = ?2", cookie, tail));
  return tail;
}

// The entity's writes and tombstone up to the rowid folded to, the first
// time it is asked about; later rows come with the tail. Gives whether the
// log holds its tombstone.
Result<bool> fill_entity(db::Connection& conn, std::string_view entity,
                         std::string_view entity_id, int64_t folded_to) {
  QV_ASSIGN(std::optional<int64_t> tombstoned,
            conn.query_int_cached("SELECT tombstoned FROM temp.replay_field_entity WHERE "
                                  "entity = ?1 AND entity_id = ?2",
                                  entity, entity_id));
  if (tombstoned) return *tombstoned != 0;
  QV_TRY(conn.execute_cached(kFillFieldWrites, entity, entity_id, folded_to));
  QV_TRY(conn.execute_cached(kAddEntity, entity, entity_id, folded_to));
  QV_ASSIGN(tombstoned,
            conn.query_int_cached("SELECT tombstoned FROM temp.replay_field_entity WHERE "
                                  "entity = ?1 AND entity_id = ?2",
                                  entity, entity_id));
  return tombstoned.value_or(0) != 0;
}

// Runs `step` inside a savepoint, so that a fold that fails half way leaves
// nothing behind even when the caller's transaction goes on, and so that
// outside a transaction it reads one state of the file.
template <class Step>
Status in_savepoint(db::Connection& conn, Step&& step) {
  QV_TRY(conn.execute_cached("SAVEPOINT replay_log_index"));
  Status done = step();
  if (!done) {
    (void)conn.exec("ROLLBACK TO replay_log_index");
    (void)conn.exec("RELEASE replay_log_index");
    return done;
  }
  QV_TRY(conn.execute_cached("RELEASE replay_log_index"));
  return {};
}

// Folds the tail and reads the entity in, in one savepoint; gives whether
// the log holds its tombstone.
Result<bool> ready_entity(db::Connection& conn, std::string_view entity,
                          std::string_view entity_id) {
  bool tombstoned = false;
  Status ready = in_savepoint(conn, [&]() -> Status {
    QV_ASSIGN(int64_t folded_to, fold_log_tail(conn));
    QV_ASSIGN(tombstoned, fill_entity(conn, entity, entity_id, folded_to));
    return {};
  });
  QV_TRY(ready);
  return tombstoned;
}

}  // namespace

Result<bool> has_logged_tombstone(db::Connection& conn, std::string_view entity,
                                  std::string_view entity_id) {
  return ready_entity(conn, entity, entity_id);
}

Result<std::optional<std::string>> latest_field_write_hlc(db::Connection& conn,
                                                          std::string_view entity,
                                                          std::string_view entity_id,
                                                          std::string_view field) {
  QV_TRY(ready_entity(conn, entity, entity_id));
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
  Status ready = in_savepoint(conn, [&]() -> Status {
    auto folded = fold_log_tail(conn);
    if (!folded.ok()) return folded.error();
    return {};
  });
  QV_TRY(ready);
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
