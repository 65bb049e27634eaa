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

constexpr std::string_view kReadState =
    "SELECT schema_version, folded_to FROM temp.replay_log_index_state";

// The log rows past the last one folded in, ?1 < rowid <= ?2, each with
// whether its entity has been read (the unary plus keeps the planner on the
// rowid range rather than idx_oplog_entity). Each row is folded on its own
// by the statements below, chosen by its kind: a tail is one row, the op
// being applied, far more often than it is many, and for one row this
// costs about half of what one statement per table over the range did.
constexpr std::string_view kTailRows =
    "SELECT o.rowid, o.entity, o.entity_id, o.kind, EXISTS (SELECT 1 FROM "
    "temp.replay_field_entity f WHERE f.entity = +o.entity AND f.entity_id = +o.entity_id) "
    "FROM main.oplog o WHERE o.rowid > ?1 AND o.rowid <= ?2";

// A create counts as a write of every field; a set_field's "field" counts
// as json_extract gives it. The log row of rowid ?1.
constexpr std::string_view kFoldFieldWrite =
    "INSERT INTO temp.replay_field_write (entity, entity_id, is_create, field, hlc) "
    "SELECT o.entity, o.entity_id, o.kind = 'create', CASE o.kind WHEN 'create' THEN '' "
    "ELSE json_extract(o.payload, '$.field') END, o.hlc FROM main.oplog o "
    "WHERE o.rowid = ?1 AND (o.kind = 'create' OR (o.kind = 'set_field' "
    "AND json_extract(o.payload, '$.field') IS NOT NULL)) "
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

constexpr std::string_view kFoldTombstone =
    "UPDATE temp.replay_field_entity SET tombstoned = 1 WHERE entity = ?1 AND entity_id = ?2";

// One entity, the first time it is asked about: whether its log rows up to
// rowid ?3 hold its tombstone, read through idx_oplog_entity.
constexpr std::string_view kAddEntity =
    "INSERT INTO temp.replay_field_entity (entity, entity_id, tombstoned) VALUES (?1, ?2, "
    "EXISTS (SELECT 1 FROM main.oplog WHERE entity = ?1 AND entity_id = ?2 AND rowid <= ?3 AND "
    "kind = CASE ?1 WHEN 'image' THEN 'image_tombstone' ELSE 'tombstone' END))";

// The image_add of the log row of rowid ?1; the first fill (rows up to
// rowid ?1) walks the image ops through idx_oplog_entity instead of the
// whole log.
constexpr std::string_view kFoldImageAdd =
    "INSERT INTO temp.replay_image_add (item_id, hlc, image_id, seq) "
    "SELECT json_extract(payload, '$.item_id'), hlc, entity_id, "
    "CAST(json_extract(payload, '$.seq') AS INTEGER) "
    "FROM main.oplog WHERE rowid = ?1 AND json_extract(payload, '$.item_id') IS NOT NULL";
constexpr std::string_view kFillImageAdds =
    "INSERT INTO temp.replay_image_add (item_id, hlc, image_id, seq) "
    "SELECT json_extract(payload, '$.item_id'), hlc, entity_id, "
    "CAST(json_extract(payload, '$.seq') AS INTEGER) "
    "FROM main.oplog WHERE entity = 'image' AND kind = 'image_add' AND rowid <= ?1 "
    "AND json_extract(payload, '$.item_id') IS NOT NULL";

struct IndexState {
  int64_t tail = 0;         // the log's last rowid, 0 for an empty log
  int64_t cookie = 0;       // the file's schema cookie
  int64_t built_under = -1;
  int64_t folded_to = 0;

  bool current() const { return built_under == cookie && folded_to == tail; }
};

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

struct BuiltUnder {
  int64_t schema_version = -1;
  int64_t folded_to = 0;
};

Result<BuiltUnder> try_read_built_under(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt, conn.prepare_cached(kReadState));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return BuiltUnder{};
  return BuiltUnder{stmt.column_int64(0), stmt.column_int64(1)};
}

// What the index was built under; creates the tables when this connection
// has none: on its first read, and after a rollback took back the
// transaction that created them.
Result<BuiltUnder> read_built_under(db::Connection& conn) {
  auto built = try_read_built_under(conn);
  if (built.ok()) return built;
  // With the tables there, the failure stands.
  QV_ASSIGN(std::optional<int64_t> exists, conn.query_int_cached(kTablesExist));
  if (exists.value_or(0) > 0) return built.error();
  QV_TRY(in_savepoint(conn, [&] { return conn.exec(kCreateTables); }));
  return try_read_built_under(conn);
}

Result<IndexState> read_state(db::Connection& conn) {
  // Read first: inside a deferred transaction this starts the read of the
  // file, so the rowid and the cookie below belong to the rows read later.
  QV_ASSIGN(std::optional<int64_t> last, conn.query_int_cached("SELECT max(rowid) FROM main.oplog"));
  QV_ASSIGN(std::optional<int64_t> cookie, conn.query_int_cached("PRAGMA main.schema_version"));
  QV_ASSIGN(BuiltUnder built, read_built_under(conn));
  return IndexState{last.value_or(0), cookie.value_or(0), built.schema_version, built.folded_to};
}

// Folds each log row of ?1 < rowid <= ?2 in by its kind.
Status fold_rows(db::Connection& conn, int64_t folded_to, int64_t tail) {
  QV_ASSIGN(db::Statement rows, conn.prepare_cached(kTailRows));
  QV_TRY(rows.bind_all(folded_to, tail));
  for (;;) {
    QV_ASSIGN(bool has_row, rows.step());
    if (!has_row) return {};
    const int64_t rowid = rows.column_int64(0);
    const std::string entity = rows.column_text(1);
    const std::string kind = rows.column_text(3);
    const bool read_before = rows.column_int64(4) != 0;
    if (read_before && (kind == "create" || kind == "set_field")) {
      QV_TRY(conn.execute_cached(kFoldFieldWrite, rowid));
    }
    if (read_before && kind == (entity == "image" ? "image_tombstone" : "tombstone")) {
      QV_TRY(conn.execute_cached(kFoldTombstone, entity, rows.column_text(2)));
    }
    if (entity == "image" && kind == "image_add") {
      QV_TRY(conn.execute_cached(kFoldImageAdd, rowid));
    }
  }
}

// Folds the log rows past the last one folded in, as `state` read them,
// and returns the last rowid folded; starts again from an empty index when
// the file's schema changed since, since rowids then no longer say what
// was folded.
Result<int64_t> fold_log_tail(db::Connection& conn, const IndexState& state) {
  if (state.current()) return state.tail;
  int64_t folded_to = state.folded_to;
  bool fresh = state.built_under != state.cookie || state.folded_to > state.tail;
  if (fresh) {
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_field_entity"));
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_field_write"));
    QV_TRY(conn.execute_cached("DELETE FROM temp.replay_image_add"));
    // No entity has been read yet: field writes are filled per entity.
    QV_TRY(conn.execute_cached(kFillImageAdds, state.tail));
  } else {
    QV_TRY(fold_rows(conn, folded_to, state.tail));
  }
  QV_TRY(conn.execute_cached(
      "UPDATE temp.replay_log_index_state SET schema_version = ?1, folded_to = ?2", state.cookie,
      state.tail));
  return state.tail;
}

// Whether the log holds the entity's tombstone, as far as the index has
// read it; nothing when the entity has not been read yet.
Result<std::optional<bool>> read_tombstoned(db::Connection& conn, std::string_view entity,
                                            std::string_view entity_id) {
  QV_ASSIGN(std::optional<int64_t> tombstoned,
            conn.query_int_cached("SELECT tombstoned FROM temp.replay_field_entity WHERE "
                                  "entity = ?1 AND entity_id = ?2",
                                  entity, entity_id));
  if (!tombstoned) return std::optional<bool>{};
  return std::optional<bool>{*tombstoned != 0};
}

// The entity's writes and tombstone up to the rowid folded to, the first
// time it is asked about; later rows come with the tail. Gives whether the
// log holds its tombstone.
Result<bool> fill_entity(db::Connection& conn, std::string_view entity,
                         std::string_view entity_id, int64_t folded_to) {
  QV_ASSIGN(std::optional<bool> known, read_tombstoned(conn, entity, entity_id));
  if (known) return *known;
  QV_TRY(conn.execute_cached(kFillFieldWrites, entity, entity_id, folded_to));
  QV_TRY(conn.execute_cached(kAddEntity, entity, entity_id, folded_to));
  QV_ASSIGN(known, read_tombstoned(conn, entity, entity_id));
  return known.value_or(false);
}

// Folds the tail and reads the entity in, in one savepoint; gives whether
// the log holds its tombstone.
Result<bool> ready_entity(db::Connection& conn, std::string_view entity,
                          std::string_view entity_id) {
  // Inside a transaction (replay's own) every read sees one state of the
  // file, so the state read here holds inside the savepoint too; and most
  // questions find the index current and the entity read: no savepoint
  // then.
  std::optional<IndexState> read_before;
  if (conn.in_transaction()) {
    QV_ASSIGN(read_before, read_state(conn));
    if (read_before->current()) {
      QV_ASSIGN(std::optional<bool> known, read_tombstoned(conn, entity, entity_id));
      if (known) return *known;
    }
  }
  bool tombstoned = false;
  Status ready = in_savepoint(conn, [&]() -> Status {
    if (!read_before) {
      QV_ASSIGN(read_before, read_state(conn));
    }
    QV_ASSIGN(int64_t folded_to, fold_log_tail(conn, *read_before));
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
    QV_ASSIGN(IndexState state, read_state(conn));
    QV_TRY(fold_log_tail(conn, state));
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
