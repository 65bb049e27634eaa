/*
 * Cross-checks state tables against the operation log by counting contradictions in SQL: a count
 * above zero becomes a failure sentence, and the first one ends the audit. The tombstone audit
 * reads the main tables, while the other three take a prefix and can run on the attached snapshot
 * too. Within an audit the order matters, because later checks assume what earlier ones proved,
 * such as that a row has an op behind it. No state is kept between calls, so the audits can run in
 * any order.
 */
#include "sync/boot/tombstone_audits.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "text/debug_form.h"

namespace quorvel::sync::boot {
namespace {

// The only two schemas an audit reads. The statement texts below mark the
// table prefix with "{p}"; what goes there is always one of these constants,
// never the caller's text.
constexpr std::string_view kMainPrefix = "";
// The dot belongs to the prefix, so "{p}oplog" becomes "boot.oplog" for the snapshot and plain
// "oplog" for the main database.
constexpr std::string_view kSnapshotSchemaPrefix = "boot.";

// Gives back the matching constant and not the argument, so the caller's text never gets into a
// statement. Each audit that takes a prefix calls this first.
Result<std::string_view> known_prefix(std::string_view prefix) {
  if (prefix == kMainPrefix) return kMainPrefix;
  if (prefix == kSnapshotSchemaPrefix) return kSnapshotSchemaPrefix;
  return fail(fmt::format("内部错:审计的库前缀不合法(prefix={}),只认空或 boot.",
                          text::debug_str(prefix)));
}

// `sql` is a format string as well as a statement, so a literal brace in it would have to be
// doubled. COUNT(*) without GROUP BY yields exactly one row, even on an empty table, so column 0
// can be read at once.
Result<int64_t> count(db::Connection& conn, std::string_view prefix, std::string_view sql) {
  const std::string text = fmt::format(fmt::runtime(sql), fmt::arg("p", prefix));
  QV_ASSIGN(db::Statement stmt, conn.query_row(text));
  return stmt.column_int64(0);
}

// For statements on the main tables without a placeholder; the text is not formatted, so braces
// have no special meaning here.
Result<int64_t> count(db::Connection& conn, std::string_view sql) {
  QV_ASSIGN(db::Statement stmt, conn.query_row(sql));
  return stmt.column_int64(0);
}

// One entity whose tombstone removes its row: `sql` counts the rows that are still there, and
// `entity` names the kind in the failure sentence.
struct ResurrectionCheck {
  std::string_view entity;
  std::string_view sql;
};

// Images use their own op kind, 'image_tombstone', where the other three use 'tombstone'. Board
// columns have no entry because their rows stay after a tombstone, which would make such a count
// report healthy data.
constexpr ResurrectionCheck kDeletedRowChecks[] = {
    {"item",
     "SELECT COUNT(*) FROM items WHERE id IN              "
     "(SELECT entity_id FROM oplog WHERE entity = 'item' AND kind = 'tombstone')"},
    {"topic",
     "SELECT COUNT(*) FROM topics WHERE id IN              "
     "(SELECT entity_id FROM oplog WHERE entity = 'topic' AND kind = 'tombstone')"},
    {"image",
     "SELECT COUNT(*) FROM item_image WHERE id IN              "
     "(SELECT entity_id FROM oplog WHERE entity = 'image' AND kind = 'image_tombstone')"},
    {"comment",
     "SELECT COUNT(*) FROM item_comment WHERE id IN              "
     "(SELECT entity_id FROM oplog WHERE entity = 'comment' AND kind = 'tombstone')"},
};

}  // namespace

Status audit_tombstone_resurrection(db::Connection& conn) {
  for (const ResurrectionCheck& check : kDeletedRowChecks) {
    QV_ASSIGN(int64_t n, count(conn, check.sql));
    // The count is of surviving rows, not of ops: an item with two tombstone ops and one remaining
    // row counts once.
    if (n > 0) {
      return fail(fmt::format("{} 个已 tombstone 的 {} 仍有行(墓碑不可逆),快照损坏?整体回滚", n,
                              check.entity));
    }
  }
  // Column rows are never deleted: the tombstone is a mark on the row.
  QV_ASSIGN(int64_t unmarked,
            count(conn,
                  "SELECT COUNT(*) FROM board_column c WHERE c.tombstoned_at IS NULL AND EXISTS "
                  "(SELECT 1 FROM oplog o WHERE o.entity = 'board_column' AND o.kind = "
                  "'tombstone' AND o.entity_id = c.id)"));
  // Only the presence of a mark is tested; its value is not compared with the op.
  if (unmarked > 0) {
    return fail(fmt::format(
        "{} 个已 tombstone 的 {} 没盖墓碑标记(列的墓碑是标志位不是删行,marker 空 = 复活),"
        "快照损坏?整体回滚",
        unmarked, "board_column"));
  }
  return {};
}

// Checks both directions and then the content: each row has a create op, each living comment has a
// row, and each row agrees with its create op.
Status audit_comment_semantics(db::Connection& conn, std::string_view schema_prefix,
                               std::string_view label) {
  QV_ASSIGN(std::string_view p, known_prefix(schema_prefix));

  QV_ASSIGN(int64_t unbacked,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}item_comment c WHERE NOT EXISTS ( SELECT 1 FROM "
                  "{p}oplog o WHERE o.entity = 'comment' AND o.kind = 'create' AND o.entity_id = "
                  "c.id)"));
  // The content check further down would count such a row as well, since it finds no matching
  // create op either. Testing here first gives the failure its more exact sentence.
  if (unbacked > 0) {
    return fail(fmt::format("comment 语义审计({}):{} 条留言无 create op 背书(行在无 op),整体回滚",
                            label, unbacked));
  }

  // Living: created, not tombstoned itself, and its item (as the create
  // names it) not tombstoned either; a dead host takes its comments along.
  QV_ASSIGN(int64_t missing,
            count(conn, p,
                  "SELECT COUNT(*) FROM ( SELECT DISTINCT o.entity_id AS cid FROM {p}oplog o "
                  "WHERE o.entity = 'comment' AND o.kind = 'create' AND NOT EXISTS (SELECT 1 FROM "
                  "{p}oplog t WHERE t.entity = 'comment' AND t.entity_id = o.entity_id AND t.kind "
                  "= 'tombstone') AND NOT EXISTS (SELECT 1 FROM {p}oplog it WHERE it.entity = "
                  "'item' AND it.kind = 'tombstone' AND it.entity_id = json_extract(o.payload, "
                  "'$.item_id'))) c WHERE NOT EXISTS (SELECT 1 FROM {p}item_comment r WHERE r.id "
                  "= c.cid)"));
  // If an item is tombstoned, its comments may lack rows without being counted. A create payload
  // without an item_id matches no item tombstone, so that comment still needs a row unless it is
  // tombstoned itself. DISTINCT counts a comment once even if the log holds several creates for
  // it.
  if (missing > 0) {
    return fail(fmt::format(
        "comment 语义审计({}):{} 条有 create、宿主未死、自身未 tombstone 的留言无行(快照与日志矛盾),"
        "整体回滚",
        label, missing));
  }

  // Comments are never edited, so the row is its create payload; only the
  // born device may be absent on both sides.
  QV_ASSIGN(int64_t differing,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}item_comment c WHERE NOT EXISTS ( SELECT 1 FROM "
                  "{p}oplog o WHERE o.entity = 'comment' AND o.kind = 'create' AND o.entity_id = "
                  "c.id AND json_extract(o.payload, '$.item_id') = c.item_id AND "
                  "json_extract(o.payload, '$.content') = c.content AND json_extract(o.payload, "
                  "'$.created_at') = c.created_at AND json_extract(o.payload, '$.born_device') IS "
                  "c.born_device)"));
  // With "=" a NULL on either side never matches, so a missing item_id, content or created_at
  // counts as a difference. born_device is compared with IS, where NULL on both sides is a match.
  if (differing > 0) {
    return fail(fmt::format(
        "comment 语义审计({}):{} 条留言的行内容与自身 create op 不符(状态与日志矛盾),整体回滚",
        label, differing));
  }
  return {};
}

// Treats the profile as a single register: the op vocabulary is checked first, then the number of
// rows, then that row and ops exist together, and last the value.
Status audit_space_profile_semantics(db::Connection& conn, std::string_view schema_prefix,
                                     std::string_view label) {
  QV_ASSIGN(std::string_view p, known_prefix(schema_prefix));

  QV_ASSIGN(int64_t illegal,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}oplog WHERE entity = 'space' AND ( COALESCE(kind, '') "
                  "<> 'set_field' OR COALESCE(entity_id, '') <> 'profile' OR "
                  "COALESCE(json_extract(payload, '$.field'), '') <> 'name')"));
  // COALESCE turns NULL into '' before the comparison. Without it, NULL <> 'name' would be NULL,
  // the WHERE clause would drop the op, and a payload without a field would go unnoticed.
  if (illegal > 0) {
    return fail(fmt::format(
        "space 语义审计({}):{} 条 space op 词汇/坐标非法(单例寄存器只认 set_field/profile/name),"
        "整体回滚",
        label, illegal));
  }

  QV_ASSIGN(int64_t rows, count(conn, p, "SELECT COUNT(*) FROM {p}space_profile"));
  QV_ASSIGN(int64_t canonical,
            count(conn, p, "SELECT COUNT(*) FROM {p}space_profile WHERE key = 'profile'"));
  // Only 0 rows with 0 canonical or 1 row with 1 canonical pass. One row under another key gives 1
  // and 0, and two rows fail whatever their keys are.
  if (rows > 1 || canonical != rows) {
    return fail(fmt::format(
        "space 语义审计({}):space_profile 有 {} 行(其中规范键 {})——恰零或一行且 "
        "key='profile',整体回滚",
        label, rows, canonical));
  }

  QV_ASSIGN(int64_t ops, count(conn, p, "SELECT COUNT(*) FROM {p}oplog WHERE entity = 'space'"));
  // `rows` is 0 or 1 from here on, so this test and the next leave two cases: neither row nor ops,
  // or one row with at least one op.
  if (rows == 1 && ops == 0) {
    return fail(fmt::format(
        "space 语义审计({}):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚", label));
  }
  if (ops > 0 && rows == 0) {
    return fail(fmt::format(
        "space 语义审计({}):有 {} 条 space op 但 space_profile 无行(op 在行缺),整体回滚", label,
        ops));
  }
  // The winner is the op with the highest hlc: if "A" was set earlier and "B" later, a row still
  // holding "A" is counted. With no ops and no row there is nothing to compare.
  if (ops > 0) {
    // A cleared name (JSON null) must be a NULL name: the comparison is IS.
    QV_ASSIGN(int64_t stale,
              count(conn, p,
                    "SELECT COUNT(*) FROM {p}space_profile s WHERE NOT (s.name IS ( SELECT "
                    "json_extract(payload, '$.value') FROM {p}oplog WHERE entity = 'space' AND "
                    "entity_id = 'profile' AND kind = 'set_field' ORDER BY hlc DESC LIMIT 1))"));
    if (stale > 0) {
      return fail(fmt::format(
          "space 语义审计({}):space_profile.name 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚",
          label));
    }
  }
  return {};
}

// Follows the pattern of the space audit, but with one register per device, so presence and value
// are checked for each device_id.
Status audit_device_profile_semantics(db::Connection& conn, std::string_view schema_prefix,
                                      std::string_view label) {
  QV_ASSIGN(std::string_view p, known_prefix(schema_prefix));

  QV_ASSIGN(int64_t illegal,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}oplog WHERE entity = 'device' AND ( COALESCE(kind, '') "
                  "<> 'set_field' OR COALESCE(json_extract(payload, '$.field'), '') <> 'alias' OR "
                  "length(COALESCE(entity_id, '')) <> 26 OR COALESCE(entity_id, '') GLOB "
                  "'*[^0-9A-Z]*')"));
  // An id must be 26 characters long and hold only digits and capital letters. The GLOB pattern
  // matches as soon as one character falls outside that set, so 25 capitals fail by length and 26
  // characters with one lower-case letter fail by the pattern.
  if (illegal > 0) {
    return fail(fmt::format(
        "device 语义审计({}):{} 条 device op 词汇/坐标非法(寄存器只认 set_field/alias,entity_id "
        "须为规范 device_id),整体回滚",
        label, illegal));
  }

  QV_ASSIGN(int64_t malformed,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}device_profile WHERE length(COALESCE(device_id, '')) "
                  "<> 26 OR COALESCE(device_id, '') GLOB '*[^0-9A-Z]*'"));
  // The same id form is required of the rows, so the joins on device_id below compare ids of one
  // form on both sides.
  if (malformed > 0) {
    return fail(fmt::format("device 语义审计({}):{} 行 device_profile 的 device_id 非规范形,整体回滚",
                            label, malformed));
  }

  QV_ASSIGN(int64_t unbacked,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}device_profile p WHERE NOT EXISTS ( SELECT 1 FROM "
                  "{p}oplog o WHERE o.entity = 'device' AND o.entity_id = p.device_id)"));
  // This must come before the alias comparison: a row without ops and with a NULL alias would pass
  // there, because the empty subquery also gives NULL. In the SQL the alias p stands for
  // device_profile and has nothing to do with the {p} placeholder.
  if (unbacked > 0) {
    return fail(fmt::format(
        "device 语义审计({}):{} 行 device_profile 无任何 device op 背书(行在无 op),整体回滚", label,
        unbacked));
  }

  QV_ASSIGN(int64_t missing,
            count(conn, p,
                  "SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM {p}oplog WHERE entity = "
                  "'device') o WHERE NOT EXISTS ( SELECT 1 FROM {p}device_profile p WHERE "
                  "p.device_id = o.entity_id)"));
  // DISTINCT makes this a number of devices: three ops for one device without a row count as 1.
  if (missing > 0) {
    return fail(fmt::format(
        "device 语义审计({}):{} 台设备有 device op 但 device_profile 无行(op 在行缺),整体回滚",
        label, missing));
  }

  QV_ASSIGN(int64_t stale,
            count(conn, p,
                  "SELECT COUNT(*) FROM {p}device_profile p WHERE NOT (p.alias IS ( SELECT "
                  "json_extract(payload, '$.value') FROM {p}oplog WHERE entity = 'device' AND "
                  "entity_id = p.device_id AND kind = 'set_field' ORDER BY hlc DESC LIMIT 1))"));
  // A cleared alias, JSON null in the winning op, needs a NULL in the row, which IS treats as
  // equal. The winner is picked separately for each device by the highest hlc.
  if (stale > 0) {
    return fail(fmt::format(
        "device 语义审计({}):{} 行 device_profile.alias 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚",
        label, stale));
  }
  return {};
}

}  // namespace quorvel::sync::boot
