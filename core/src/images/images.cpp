/*
 * Keeps item_image rows and their ops in step. Attaching refuses bad input before it opens a
 * transaction, then confirms the item, takes a number, inserts the row and logs the op; removing
 * finds the owning item, deletes the row and logs the tombstone. A return before the commit keeps
 * none of it.
 */
#include "images/images.h"

#include <fmt/format.h>

#include <algorithm>

#include "clock/ulid.h"
#include "oplog/writers.h"
#include "repo/images.h"
#include "text/utf8_field.h"

namespace quorvel::images {
namespace {

constexpr size_t MIB = 1024 * 1024;

// There is no case folding or trimming, so "image/PNG" is refused.
bool is_accepted_type(std::string_view mime) {
  return std::find(IMAGE_TYPES.begin(), IMAGE_TYPES.end(), mime) != IMAGE_TYPES.end();
}

}  // namespace

Result<AttachedImage> attach(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                             std::span<const unsigned char> data, std::string_view mime) {
  QV_TRY(text::ensure_utf8("mime", mime));
  if (data.empty()) return fail("图片为空,无法保存");
  // The bound is inclusive: 33,554,432 bytes pass, one more is refused.
  if (data.size() > MAX_IMAGE_BYTES) {
    return fail(fmt::format("图片过大({} MB,上限 {} MB)", data.size() / MIB,
                            MAX_IMAGE_BYTES / MIB));
  }
  if (!is_accepted_type(mime)) {
    return fail(fmt::format("不支持的图片类型 {}(仅支持 png / jpeg / webp / gif)", mime));
  }
  std::string id = clock::new_ulid();

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Said in words here: the schema's foreign key would refuse it too, but
  // only with SQLite's own text.
  QV_ASSIGN(auto items, conn.query_int("SELECT COUNT(*) FROM items WHERE id = ?1", item_id));
  if (items.value_or(0) == 0) return fail("条目不存在(可能已被删除)");
  // This advances the item's counter, so it belongs inside the transaction. Number 1,000,000 is
  // still usable; 1,000,001 is refused below.
  QV_ASSIGN(int64_t seq, repo::next_image_seq(conn, item_id));
  // Returning rolls the counter step back with everything else.
  if (seq > MAX_IMAGE_SEQ) {
    return fail(fmt::format("该条目配图数已达上限({}),无法再添加", MAX_IMAGE_SEQ));
  }
  QV_ASSIGN(int64_t inserted, repo::insert_item_image(conn, id, item_id, seq, data, mime));
  if (inserted != 1) return fail(fmt::format("图片写入失败,影响 {} 行", inserted));
  // The op writer gets only the id, so the row must already be in place.
  QV_TRY(oplog::image_add(conn, clock, id));
  QV_TRY(tx.commit());
  return AttachedImage{std::move(id), seq};
}

Status remove(db::Connection& conn, clock::Clock& clock, std::string_view image_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // The owner is read before the delete because the tombstone needs the item id, which goes away
  // with the row.
  QV_ASSIGN(auto item_id, repo::item_image_owner(conn, image_id));
  if (!item_id) return fail("删除失败:图片不存在或已删除(影响 0 行)");
  QV_ASSIGN(int64_t deleted, conn.execute("DELETE FROM item_image WHERE id = ?1", image_id));
  if (deleted != 1) {
    return fail(fmt::format("删除失败:图片不存在或已删除(影响 {} 行)", deleted));
  }
  QV_TRY(oplog::image_tombstone(conn, clock, image_id, *item_id));
  return tx.commit();
}

}  // namespace quorvel::images
