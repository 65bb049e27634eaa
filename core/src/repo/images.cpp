/*
 * Stores and reads the images of items. Adding one takes two calls: next_image_seq draws a number,
 * then insert_item_image writes the row under it, and sharing the caller's transaction lets a
 * rollback undo both. The listing and the owner lookup leave the bytes unread; item_image_data is
 * the read that loads them.
 */
#include "repo/images.h"

#include "repo/time_text.h"

namespace quorvel::repo {
namespace {

// Binds the image bytes in place (SQLITE_STATIC): an image may be 32 MiB, and
// the statement is finished before the caller's buffer goes away. An empty
// buffer stays a zero-length blob, never NULL, so the table's own check
// refuses it.
Status bind_blob_in_place(db::Connection& conn, db::Statement& stmt, int index,
                          std::span<const unsigned char> data) {
  // An empty span may carry a null pointer, which sqlite3_bind_blob64 would bind as NULL; hence
  // the explicit zero-length blob.
  int rc = data.empty()
               ? sqlite3_bind_zeroblob(stmt.raw(), index, 0)
               : sqlite3_bind_blob64(stmt.raw(), index, data.data(), data.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return db::error_from(conn.raw(), rc);
  return {};
}

}  // namespace

Result<int64_t> next_image_seq(db::Connection& conn, std::string_view item_id) {
  // Raising and reading the counter are one statement, so two calls cannot draw the same number.
  // Without a counter row the insert gives 1; with last_seq at 4 the conflict branch gives 5.
  QV_ASSIGN(db::Statement stmt,
            conn.query_row("INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 1) "
                           "ON CONFLICT(item_id) DO UPDATE SET last_seq = last_seq + 1 "
                           "RETURNING last_seq",
                           item_id));
  // Read before the statement is run to its end, while its row is still the current one.
  int64_t seq = stmt.column_int64(0);
  // Finish the statement so the upsert is complete before the caller goes on.
  QV_TRY(stmt.run());
  return seq;
}

Result<int64_t> insert_item_image(db::Connection& conn, std::string_view image_id,
                                  std::string_view item_id, int64_t seq,
                                  std::span<const unsigned char> data, std::string_view mime) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  // Bound one by one because parameter 4 needs the in-place blob binding.
  QV_TRY(stmt.bind(1, image_id));
  QV_TRY(stmt.bind(2, item_id));
  QV_TRY(stmt.bind(3, seq));
  QV_TRY(bind_blob_in_place(conn, stmt, 4, data));
  QV_TRY(stmt.bind(5, mime));
  QV_TRY(stmt.bind(6, now_iso()));
  QV_TRY(stmt.run());
  // Counts the rows of the latest write on this connection, so no other write may come between the
  // insert and this call.
  return conn.changes();
}

Result<std::optional<ImageData>> item_image_data(db::Connection& conn,
                                                 std::string_view image_id) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT data, mime FROM item_image WHERE id = ?1"));
  QV_TRY(stmt.bind_all(image_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<ImageData>{};
  ImageData image;
  image.data = stmt.column_blob(0);
  QV_ASSIGN(image.mime, stmt.text_at(1));
  return std::optional<ImageData>{std::move(image)};
}

Result<std::optional<std::string>> item_image_owner(db::Connection& conn,
                                                    std::string_view image_id) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT item_id FROM item_image WHERE id = ?1"));
  QV_TRY(stmt.bind_all(image_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  QV_ASSIGN(std::string item_id, stmt.text_at(0));
  return std::optional<std::string>{std::move(item_id)};
}

Result<std::vector<ImageRef>> list_item_images(db::Connection& conn, std::string_view item_id) {
  // Numbers can have gaps, since the counter does not go back when an image is removed: images 1
  // and 3 may be the whole list. Use seq, not the place in the vector, as the image's number.
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT id, seq, mime FROM item_image WHERE item_id = ?1 "
                         "ORDER BY seq ASC"));
  QV_TRY(stmt.bind_all(item_id));
  std::vector<ImageRef> images;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    ImageRef image;
    QV_ASSIGN(image.id, stmt.text_at(0));
    // The table's check keeps seq an integer of at least 1.
    image.seq = stmt.column_int64(1);
    QV_ASSIGN(image.mime, stmt.text_at(2));
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace quorvel::repo
