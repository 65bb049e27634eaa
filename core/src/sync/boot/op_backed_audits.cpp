/*
 * Counts rows and ops that contradict each other and turns the first nonzero count into a failure
 * sentence. audit_op_backed_semantics drives the run: each step returns at its first failure, so a
 * later audit runs only on a log and tables that passed the earlier ones. When column values are
 * compared, no entity has two creates and each item and topic row has one. The helpers share no
 * state beyond the connection, and the tables and the op log are only read.
 */
#include "sync/boot/op_backed_audits.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "board/audits.h"
#include "sync/boot/audit_count.h"
#include "sync/boot/field_mismatches.h"
#include "sync/boot/image_audits.h"
#include "sync/boot/tombstone_audits.h"

namespace quorvel::sync::boot {
namespace {

constexpr std::string_view kMainTables = "";
constexpr std::string_view kThisDatabase = "本库";

// A column whose birth value is SQL NULL: replay's create writes no such
// member even when a payload carries one, so the register's birth value
// reads as NULL.
constexpr std::optional<std::string_view> kNoBirthField = std::nullopt;

// In the tables' column order; the order is the order of the failures.
constexpr FieldRegister kItemRegisters[] = {
    {"content", "content"},         {"stage", "stage"},
    {"created_at", "created_at"},   {"due_on", "due_on"},
    {"priority", "priority"},       {"archived_at", kNoBirthField},
    {"sealed_at", kNoBirthField},   {"born_stage", "born_stage"},
    {"position", "position"},       {"done_at", kNoBirthField},
    {"born_device", "born_device"},
};

// A topic's updated_at starts as its creation time.
constexpr FieldRegister kTopicRegisters[] = {
    {"title", "title"},         {"updated_at", "created_at"}, {"color", kNoBirthField},
    {"position", kNoBirthField}, {"kind", kNoBirthField},
};

// The first register, in column order, that some row holds off its log.
Status audit_table_registers(db::Connection& conn, std::string_view entity,
                             std::string_view table, std::span<const FieldRegister> registers) {
  // The result is read by position: mismatched[i] is the count for registers[i], so both keep the
  // register table's order.
  QV_ASSIGN(std::vector<int64_t> mismatched,
            count_register_mismatches(conn, kMainTables, entity, table, registers));
  // Only the first column that is off gets named. If topics disagree on title and position, the
  // sentence names title, which stands first in kTopicRegisters.
  for (size_t i = 0; i < registers.size(); ++i) {
    if (mismatched[i] > 0) {
      return fail(fmt::format(
          "导入后语义审计:有 {} 的 {} 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚",
          entity, registers[i].column));
    }
  }
  return {};
}

}  // namespace

// Counts entities, not surplus ops: one item with three creates and one image with two image_adds
// give 2. link_add is left out on purpose, since a link may be added again after a removal and so
// may hold several.
Status audit_create_multiplicity(db::Connection& conn) {
  QV_ASSIGN(int64_t duplicated,
            count_of(conn,
                     "SELECT COUNT(*) FROM (SELECT entity, entity_id FROM oplog WHERE kind IN "
                     "('create', 'image_add') GROUP BY entity, entity_id HAVING COUNT(*) > 1)"));
  if (duplicated > 0) {
    return fail(fmt::format(
        "导入后语义审计:{} 个实体有重复 create/image_add(每实体恰一条),整体回滚", duplicated));
  }
  return {};
}

// Looks from the rows to the log; audit_created_rows_present looks the other way. It only counts
// and leaves the verdict to the caller. A database error in one query returns at once, without
// partial counts.
Result<UnbackedRows> count_unbacked_rows(db::Connection& conn) {
  UnbackedRows rows;
  QV_ASSIGN(rows.item,
            count_of(conn,
                     "SELECT COUNT(*) FROM items WHERE id NOT IN (SELECT entity_id FROM oplog "
                     "WHERE entity = 'item' AND kind = 'create')"));
  QV_ASSIGN(rows.topic,
            count_of(conn,
                     "SELECT COUNT(*) FROM topics WHERE id NOT IN (SELECT entity_id FROM oplog "
                     "WHERE entity = 'topic' AND kind = 'create')"));
  // A link is matched by its two ids joined with a colon: item "a" with topic "b" needs a link_add
  // whose entity_id is "a:b". One such op is enough, and further ones do no harm.
  QV_ASSIGN(rows.link,
            count_of(conn,
                     "SELECT COUNT(*) FROM item_topic it WHERE NOT EXISTS (SELECT 1 FROM oplog "
                     "WHERE entity = 'link' AND kind = 'link_add' AND entity_id = it.item_id || "
                     "':' || it.topic_id)"));
  QV_ASSIGN(rows.image,
            count_of(conn,
                     "SELECT COUNT(*) FROM item_image WHERE id NOT IN (SELECT entity_id FROM "
                     "oplog WHERE entity = 'image' AND kind = 'image_add')"));
  QV_ASSIGN(rows.comment,
            count_of(conn,
                     "SELECT COUNT(*) FROM item_comment WHERE id NOT IN (SELECT entity_id FROM "
                     "oplog WHERE entity = 'comment' AND kind = 'create')"));
  // The seed list is the schema's own (board::seed_ids_sql), written out so
  // that the statement stays one constant text.
  QV_ASSIGN(rows.board_column,
            count_of(conn,
                     "SELECT COUNT(*) FROM board_column WHERE id NOT IN ('inbox', 'filed', "
                     "'todo', 'doing', 'confirming', 'done') AND id NOT IN (SELECT entity_id "
                     "FROM oplog WHERE entity = 'board_column' AND kind = 'create')"));
  return rows;
}

// Only items and topics are compared through register tables here; board columns, profiles and
// comments have audits of their own in audit_op_backed_semantics.
Status audit_field_registers(db::Connection& conn) {
  QV_TRY(audit_table_registers(conn, "item", "items", kItemRegisters));
  QV_TRY(audit_table_registers(conn, "topic", "topics", kTopicRegisters));
  return {};
}

Status audit_created_rows_present(db::Connection& conn) {
  // One constant statement per table; a tombstone op of any HLC excuses a
  // missing row.
  struct Case {
    std::string_view entity;
    std::string_view sql;
  };
  // The entity is bound as ?1, but SQL cannot bind a table name, hence a full statement for each
  // table. An item with a create, no tombstone and no row counts as 1; with a tombstone it counts
  // as 0, even if that tombstone is older than the create.
  static constexpr Case kCases[] = {
      {"item",
       "SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM oplog o WHERE o.entity = ?1 AND "
       "o.kind = 'create' AND NOT EXISTS (SELECT 1 FROM oplog t WHERE t.entity = ?1 AND "
       "t.entity_id = o.entity_id AND t.kind = 'tombstone')) c WHERE NOT EXISTS (SELECT 1 FROM "
       "items r WHERE r.id = c.entity_id)"},
      {"topic",
       "SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM oplog o WHERE o.entity = ?1 AND "
       "o.kind = 'create' AND NOT EXISTS (SELECT 1 FROM oplog t WHERE t.entity = ?1 AND "
       "t.entity_id = o.entity_id AND t.kind = 'tombstone')) c WHERE NOT EXISTS (SELECT 1 FROM "
       "topics r WHERE r.id = c.entity_id)"},
  };
  for (const Case& c : kCases) {
    QV_ASSIGN(int64_t missing, count_of(conn, c.sql, c.entity));
    if (missing > 0) {
      return fail(fmt::format(
          "导入后语义审计:{} 个有 create op 且未 tombstone 的 {} 无行(快照与日志矛盾),整体回滚",
          missing, c.entity));
    }
  }
  return {};
}

Status audit_op_backed_semantics(db::Connection& conn, epoch::ImageDigests* digests) {
  QV_TRY(audit_create_multiplicity(conn));

  QV_ASSIGN(UnbackedRows unbacked, count_unbacked_rows(conn));
  // The six counts are judged as one sum so that a single sentence reports them all: two items and
  // one link without ops give 3, and the text lists item 2 and link 1.
  if (unbacked.total() > 0) {
    return fail(fmt::format(
        "导入后语义审计:存在无 op 背书的行(item {} / topic {} / link {} / image {} / comment {} / "
        "board_column {})——严格纪元下每行必有恰一条 create/link_add/image_add 背书(pre-0020 "
        "遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id 显式豁免),整体回滚",
        unbacked.item, unbacked.topic, unbacked.link, unbacked.image, unbacked.comment,
        unbacked.board_column));
  }

  // Past the check above, an existing item or topic row implies a create op, so the preconditions
  // that follow mostly turn on the ops themselves.
  QV_TRY(audit_op_preconditions(conn));
  QV_TRY(audit_field_registers(conn));
  QV_TRY(audit_created_rows_present(conn));
  QV_TRY(board::audit_board_column_semantics(conn, kMainTables, kThisDatabase));
  QV_TRY(audit_link_or_set(conn));
  QV_TRY(audit_image_seqs(conn));
  // The digests pointer goes to this audit alone and may be null, which is its default.
  QV_TRY(audit_image_integrity(conn, digests));
  QV_TRY(audit_space_profile_semantics(conn, kMainTables, kThisDatabase));
  QV_TRY(audit_device_profile_semantics(conn, kMainTables, kThisDatabase));
  QV_TRY(audit_comment_semantics(conn, kMainTables, kThisDatabase));
  return {};
}

}  // namespace quorvel::sync::boot
