/*
 * Reads and writes the single cached JPEG that item_image_thumb holds for an image. put checks the
 * bytes before it touches the database, then inserts the row or overwrites the one with the same
 * image id. get asks for the current spec too, so a row of another spec stays in the table unseen
 * until the next put replaces it.
 */
#include "thumbs/thumbs.h"

#include <fmt/format.h>

#include "repo/time_text.h"

namespace quorvel::thumbs {
namespace {

// A JPEG start-of-image marker followed by the first byte of the next marker.
bool starts_like_jpeg(std::span<const unsigned char> data) {
  // The size test comes first, so one or two bytes are never indexed past their end.
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

}  // namespace

Result<std::optional<std::vector<unsigned char>>> get(db::Connection& conn,
                                                      std::string_view image_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT data FROM item_image_thumb WHERE image_id = ?1 AND spec = ?2"));
  QV_TRY(stmt.bind_all(image_id, THUMB_SPEC));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::vector<unsigned char>>{};
  return std::optional<std::vector<unsigned char>>{stmt.column_blob(0)};
}

Status put(db::Connection& conn, std::string_view image_id, std::span<const unsigned char> data) {
  if (data.empty()) return fail("缩略图为空,拒绝回存");
  if (data.size() > MAX_THUMB_BYTES) {
    return fail(fmt::format("缩略图过大({} 字节,上限 {}),拒绝回存", data.size(), MAX_THUMB_BYTES));
  }
  if (!starts_like_jpeg(data)) return fail("缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存");

  // The QV_ macros return from the function around them; the lambda catches those returns, so that
  // each failure gets the same prefix below.
  auto store = [&]() -> Status {
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("INSERT INTO item_image_thumb (image_id, spec, data, created_at) "
                           "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(image_id) DO UPDATE SET "
                           "spec = excluded.spec, data = excluded.data, "
                           "created_at = excluded.created_at"));
    QV_TRY(stmt.bind(1, image_id));
    QV_TRY(stmt.bind(2, THUMB_SPEC));
    QV_TRY(stmt.bind_blob(3, data.data(), data.size()));
    QV_TRY(stmt.bind(4, repo::now_iso()));
    return stmt.run();
  };
  Status stored = store();
  if (!stored) return fail(fmt::format("缩略图回存失败:{}", stored.error().message));
  return {};
}

}  // namespace quorvel::thumbs
