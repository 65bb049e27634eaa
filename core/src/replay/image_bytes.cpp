/*
 * Turns bytes that arrived for a logged image_add into an item_image row. The add's declaration is
 * read back from the log and the bytes are measured against it; then tombstones, an existing row
 * and the host item decide whether a row is written at all. Its number comes from effective_seqs,
 * not from the seq in the op. The whole sequence runs in one transaction, so the number cannot go
 * stale between its calculation and the insert.
 */
#include "replay/image_bytes.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/sha256.h"
#include "images/images.h"
#include "replay/image_numbering.h"
#include "replay/log_checks.h"
#include "repo/images.h"

namespace quorvel::replay {
namespace {

// What the image's add declared about its bytes.
struct DeclaredImage {
  std::string item_id;
  std::string mime;
  int64_t bytes = 0;
  // Empty when the logged payload has no sha256; the digest comparison is then skipped.
  std::optional<std::string> sha256;
};

// An empty optional means that the log holds no add for this image, which the caller treats as a
// failure; an Error means that the query or the reading of a column failed.
Result<std::optional<DeclaredImage>> declared_image(db::Connection& conn,
                                                    std::string_view image_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT json_extract(payload, '$.item_id'), "
                         "json_extract(payload, '$.mime'), "
                         "CAST(json_extract(payload, '$.bytes') AS INTEGER), "
                         "json_extract(payload, '$.sha256') "
                         "FROM oplog WHERE entity = 'image' AND entity_id = ?1 "
                         "AND kind = 'image_add'"));
  QV_TRY(stmt.bind_all(image_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<DeclaredImage>{};
  DeclaredImage declared;
  QV_ASSIGN(declared.item_id, stmt.text_at(0));
  QV_ASSIGN(declared.mime, stmt.text_at(1));
  QV_ASSIGN(auto bytes, stmt.optional_int_at(2));
  // CAST keeps NULL as NULL, so an add without bytes ends here as an error instead of passing as a
  // declared length of 0.
  if (!bytes) return Error{"Invalid column type Null at index: 2, name: bytes", SQLITE_MISMATCH};
  declared.bytes = *bytes;
  QV_ASSIGN(declared.sha256, stmt.optional_text_at(3));
  return std::optional<DeclaredImage>{std::move(declared)};
}

// Needs an open transaction and leaves commit and rollback to its caller. Wrong bytes fail even
// for a deleted image, because they are checked before the tombstones.
Result<BytesOutcome> store_in_transaction(db::Connection& conn, std::string_view image_id,
                                          std::span<const uint8_t> data) {
  QV_ASSIGN(auto declared, declared_image(conn, image_id));
  if (!declared) {
    return fail(fmt::format("字节到达但日志无 image_add(引擎只该对已应用的 add 拉字节):{}",
                            image_id));
  }
  // Length and digest are settled before anything is written; the digest
  // is taken over the caller's buffer, which is never copied.
  if (static_cast<int64_t>(data.size()) != declared->bytes) {
    return fail(fmt::format("图字节验货失败({}):长度 {} != op 声明的 {}", image_id, data.size(),
                            declared->bytes));
  }
  // Tested before the digest so that a buffer over the limit is never hashed.
  if (data.size() > images::MAX_IMAGE_BYTES) {
    return fail(fmt::format("图字节验货失败({}):超过单图上限", image_id));
  }
  if (declared->sha256 && sha256_hex(data) != *declared->sha256) {
    return fail(fmt::format("图字节验货失败({}):sha256 不符", image_id));
  }

  // A deletion wins over late bytes, whether it hit the image or its item. Dropped is a success
  // with number 0, not an error.
  QV_ASSIGN(bool image_gone, has_tombstone(conn, "image", image_id));
  if (image_gone) return BytesOutcome{BytesOutcomeKind::Dropped, 0};
  QV_ASSIGN(bool item_gone, has_tombstone(conn, "item", declared->item_id));
  if (item_gone) return BytesOutcome{BytesOutcomeKind::Dropped, 0};
  QV_ASSIGN(bool present, row_exists(conn, "item_image", image_id));
  // The same bytes delivered twice end here, and the existing row keeps its number and data.
  if (present) return BytesOutcome{BytesOutcomeKind::AlreadyPresent, 0};
  QV_ASSIGN(bool item_here, row_exists(conn, "items", declared->item_id));
  if (!item_here) {
    return fail(fmt::format(
        "字节到达但宿主 item {} 行缺失且无 tombstone(不该发生:add 应用时行必在):{}",
        declared->item_id, image_id));
  }

  // The number at this moment: renumberings since the add was applied count.
  auto seqs = effective_seqs(conn, declared->item_id);
  if (!seqs) return fail(seqs.error().message);
  std::optional<int64_t> found;
  // Two things can be absent: the whole table, when the item has no logged adds, and this image's
  // entry in it. Both leave `found` empty. In an entry, first is the number and second the HLC of
  // the add.
  if (const std::optional<EffectiveSeqs>& numbering = *seqs) {
    auto entry = numbering->numbers.find(std::string(image_id));
    if (entry != numbering->numbers.end()) found = entry->second.first;
  }
  if (!found) {
    return fail(fmt::format("「图N」分配表里没有 {}(必是 bug:其 add 已在日志)", image_id));
  }
  const int64_t number = *found;

  // The marker has to be present while the row is inserted and gone before the commit, or replay
  // would still count as active for later writes.
  QV_TRY(conn.execute_cached("INSERT INTO sync_replay_active (flag) VALUES (1)"));
  auto inserted =
      repo::insert_item_image(conn, image_id, declared->item_id, number, data, declared->mime);
  if (!inserted) {
    return fail(fmt::format("旁路建图行失败({},图{}):{}", image_id, number,
                            inserted.error().message));
  }
  // Anything but exactly one inserted row is a failure, so Stored is never reported without a row
  // behind it.
  if (*inserted != 1) {
    return fail(fmt::format("旁路建图行失败({}):影响 {} 行", image_id, *inserted));
  }
  QV_TRY(conn.execute_cached("DELETE FROM sync_replay_active"));
  return BytesOutcome{BytesOutcomeKind::Stored, number};
}

}  // namespace

Result<BytesOutcome> apply_image_bytes(db::Connection& conn, std::string_view image_id,
                                       std::span<const uint8_t> data) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Every failure drops the transaction with `tx`, the marker row included.
  QV_ASSIGN(BytesOutcome stored, store_in_transaction(conn, image_id, data));
  // Dropped and AlreadyPresent commit as well, though they have written nothing.
  QV_TRY(tx.commit());
  return stored;
}

}  // namespace quorvel::replay
