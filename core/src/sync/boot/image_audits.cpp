/*
 * Compares the stored images with the image ops of the log and stops at the first disagreement.
 * The numbering audit bounds the counters, collects the items named by image_add ops, then has the
 * replay code compute each item's effective numbers and holds the counter and rows against them.
 * The integrity audit runs a table of counting queries and then hashes the image bytes. Nothing is
 * written, and no state passes between the two audits except the digests object a caller may hand
 * in.
 */
#include "sync/boot/image_audits.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/text_column.h"
#include "replay/image_numbering.h"
#include "sync/boot/audit_count.h"

namespace quorvel::sync::boot {
namespace {

// DISTINCT makes an item with many images come up once, so its numbering is computed once. Items
// are found through the log, not through item_image.
Result<std::vector<std::string>> items_with_image_ops(db::Connection& conn) {
  // All ids are read before any item is judged, so the numbering's own
  // statements never run beside this one.
  return db::text_column(conn,
                         "SELECT DISTINCT json_extract(payload, '$.item_id') FROM oplog WHERE "
                         "entity = 'image' AND kind = 'image_add'");
}

std::string counter_text(const std::optional<int64_t>& counter) {
  return counter ? fmt::format("Some({})", *counter) : std::string("None");
}

Status audit_item_numbering(db::Connection& conn, const std::string& item_id) {
  auto numbering = replay::effective_seqs(conn, item_id);
  if (!numbering.ok()) return fail(numbering.error().message);
  // No numbering means there is nothing to hold the counter or the rows against, so the item
  // passes.
  if (!numbering.value()) return {};
  const replay::EffectiveSeqs& seqs = *numbering.value();

  // A deleted item's counter may be gone with it; its surviving rows, if
  // any, are still numbered below.
  QV_ASSIGN(std::optional<int64_t> tombstoned,
            conn.query_int("SELECT EXISTS(SELECT 1 FROM oplog WHERE entity = 'item' AND kind = "
                           "'tombstone' AND entity_id = ?1)",
                           item_id));
  if (tombstoned.value_or(0) == 0) {
    QV_ASSIGN(
        std::optional<int64_t> counter,
        conn.query_int("SELECT last_seq FROM item_image_counter WHERE item_id = ?1", item_id));
    // The counter may run ahead of the log but not behind it, and a missing one fails like a low
    // one. With a high-water mark of 7, counters 7 and 9 pass, while 6 fails as "Some(6)" and an
    // absent row as "None".
    if (!counter || *counter < seqs.high) {
      return fail(fmt::format(
          "导入后语义审计:item {} 的「图N」counter {} < 日志高水位 {}(快照损坏/伪造),整体回滚",
          item_id, counter_text(counter), seqs.high));
    }
  }

  for (const auto& [image_id, number] : seqs.numbers) {
    // No row: the bytes have not arrived yet, which is allowed.
    QV_ASSIGN(std::optional<int64_t> stored,
              conn.query_int("SELECT seq FROM item_image WHERE id = ?1", image_id));
    // Only a row that exists can disagree: with an effective number of 3, a stored seq of 3 or no
    // row passes and a stored 4 fails.
    if (stored && *stored != number.first) {
      return fail(fmt::format(
          "导入后语义审计:图 {} 行 seq {} != 日志 reconcile 有效编号 {}(快照与日志矛盾),整体回滚",
          image_id, *stored, number.first));
    }
  }
  return {};
}

struct CountCheck {
  std::string_view sql;
  std::string_view failure;  // one {} for the count
};

// Checked in this order, each query counting violations, so zero is a pass. The inner joins pair a
// row or tombstone with the image_add of the same id; one without such an op forms no pair and is
// not counted here.
constexpr CountCheck kIntegrityCounts[] = {
    {"SELECT COUNT(*) FROM item_image r JOIN oplog o ON o.entity = 'image' AND o.kind = "
     "'image_add' AND o.entity_id = r.id WHERE r.item_id != json_extract(o.payload, '$.item_id') "
     "OR r.mime != json_extract(o.payload, '$.mime')",
     "导入后语义审计:{} 张图的行 item_id/mime 与其 image_add op 不符,整体回滚"},
    {"SELECT COUNT(*) FROM item_image r JOIN oplog o ON o.entity = 'image' AND o.kind = "
     "'image_add' AND o.entity_id = r.id WHERE length(r.data) != json_extract(o.payload, "
     "'$.bytes')",
     "导入后语义审计:{} 张图的字节长度与 image_add 声明不符,整体回滚"},
    {"SELECT COUNT(*) FROM oplog t JOIN oplog a ON a.entity = 'image' AND a.kind = 'image_add' "
     "AND a.entity_id = t.entity_id WHERE t.entity = 'image' AND t.kind = 'image_tombstone' AND "
     "json_extract(t.payload, '$.item_id') != json_extract(a.payload, '$.item_id')",
     "导入后语义审计:{} 条 image_tombstone 的 item_id 与其 image_add 不符,整体回滚"},
};

// Hashes each row's bytes straight from SQLite's buffer, one row at a time:
// a space's images together can be far larger than memory.
Status audit_image_digests(db::Connection& conn, epoch::ImageDigests* digests) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT r.id, r.data, json_extract(o.payload, '$.sha256') FROM "
                         "item_image r JOIN oplog o ON o.entity = 'image' AND o.kind = "
                         "'image_add' AND o.entity_id = r.id"));
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::optional<std::string> declared, stmt.optional_text_at(2));
    // A payload without a sha256 member declares nothing to compare, so the row is passed over
    // before its bytes are hashed.
    if (!declared) continue;
    QV_ASSIGN(std::string image_id, stmt.text_at(0));
    // The blob view points into the statement's current row and is valid only until the next
    // step(), so the hash has to be finished within this turn of the loop.
    if (epoch::image_sha256_hex(digests, image_id, stmt.column_blob_view(1)) != *declared) {
      return fail(fmt::format("导入后语义审计:图 {} 的字节 sha256 与 image_add 声明不符,整体回滚",
                              image_id));
    }
  }
  return {};
}

}  // namespace

Status audit_image_seqs(db::Connection& conn) {
  // Covers the whole counter table, including counters of items with no image op, which the loop
  // below does not visit. Both 0 and MAX_IMAGE_SEQ itself are in range.
  QV_ASSIGN(
      int64_t out_of_range,
      count_of(conn, "SELECT COUNT(*) FROM item_image_counter WHERE last_seq < 0 OR last_seq > ?1",
               replay::MAX_IMAGE_SEQ));
  if (out_of_range > 0) {
    return fail(fmt::format("导入后语义审计:{} 个「图N」counter 越界(<0 或 > 上限 {}),整体回滚",
                            out_of_range, replay::MAX_IMAGE_SEQ));
  }
  QV_ASSIGN(std::vector<std::string> item_ids, items_with_image_ops(conn));
  for (const std::string& item_id : item_ids) {
    QV_TRY(audit_item_numbering(conn, item_id));
  }
  return {};
}

Status audit_image_integrity(db::Connection& conn, epoch::ImageDigests* digests) {
  for (const CountCheck& check : kIntegrityCounts) {
    QV_ASSIGN(int64_t found, count_of(conn, check.sql));
    // The sentence comes from the table at run time, hence fmt::runtime; each one must keep
    // exactly one {} for the count. A wrong length is thus reported before any image is hashed.
    if (found > 0) return fail(fmt::format(fmt::runtime(check.failure), found));
  }
  return audit_image_digests(conn, digests);
}

}  // namespace quorvel::sync::boot
