/*
 * Reads one item's rows in two shapes: full values for the package that travels, and sizes with
 * digests for the fingerprint that is compared later. The list readers share one pattern:
 * item_rows prepares and binds the query, a loop steps until no row is left, and the first error
 * ends the read, so a partial list is never returned. Every list query has a fixed ORDER BY,
 * because fingerprint lists are compared element by element and unchanged rows in another order
 * would count as a change.
 */
#include "move_item/readers.h"

#include <fmt/format.h>

#include "board/seed_columns.h"
#include "base/sha256.h"

namespace quorvel::move_item {
namespace {

// Prepares a read bound to the item id; the caller steps through its rows.
Result<db::Statement> item_rows(db::Connection& conn, std::string_view sql,
                                std::string_view item_id) {
  // The query must use ?1 for the item id and no further parameter, as nothing else is bound here.
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(stmt.bind(1, item_id));
  return stmt;
}

// A NOT NULL integer column read strictly: another storage class is refused
// with the statement layer's own text.
Result<int64_t> int_at(const db::Statement& stmt, int column) {
  QV_ASSIGN(std::optional<int64_t> value, stmt.optional_int_at(column));
  // Takes the error without testing for one, so it relies on text_at refusing NULL.
  if (!value) return stmt.text_at(column).error();  // NULL: the same type refusal
  return *value;
}

}  // namespace

// Looks the stage up in the board's columns and returns the kind found there. The result is the
// natural input for target_stage_for, which decides from the pair.
Result<std::string> source_kind_of(db::Connection& conn, std::string_view stage) {
  QV_ASSIGN(std::optional<board::ColumnKind> column, board::column_kind(conn, stage));
  if (!column) {
    return fail(fmt::format("{}:条目指着一个不存在的列「{}」,拒绝移动", COLUMN_IDENTITY_CONTRADICTS,
                            stage));
  }
  // The explicit move avoids a copy: a member of a local is not moved implicitly on return.
  return std::move(column->kind);
}

Result<std::string> target_stage_for(std::string_view stage, std::string_view kind) {
  if (kind == "idea" && (stage == "inbox" || stage == "filed")) return std::string(stage);
  if (kind == "task") return std::string("todo");
  return fail(fmt::format("{}:列「{}」的 kind 是「{}」,这个组合在健康的库里不可能出现,拒绝移动",
                          COLUMN_IDENTITY_CONTRADICTS, stage, kind));
}

// The id is selected but not kept, because the package has no place for it; the column indexes
// therefore start at 1.
Result<std::vector<ImagePack>> read_images(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(
      db::Statement stmt,
      item_rows(conn, "SELECT id, seq, mime, data FROM item_image WHERE item_id = ?1 ORDER BY seq",
                item_id));
  std::vector<ImagePack> images;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    ImagePack image;
    QV_ASSIGN(image.seq, int_at(stmt, 1));
    QV_ASSIGN(image.mime, stmt.text_at(2));
    // An owned copy is needed here: SQLite's own buffer is valid only until the next step, while
    // the package outlives the statement.
    image.data = stmt.column_blob(3);
    images.push_back(std::move(image));
  }
  return images;
}

// The inner join takes the title from the topic row, so a link whose topic row does not exist
// yields no entry.
Result<std::vector<TopicRef>> read_topics(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            item_rows(conn,
                      "SELECT t.id, t.title FROM item_topic it JOIN topics t ON t.id = it.topic_id "
                      "WHERE it.item_id = ?1 ORDER BY t.id",
                      item_id));
  std::vector<TopicRef> topics;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    TopicRef topic;
    QV_ASSIGN(topic.id, stmt.text_at(0));
    QV_ASSIGN(topic.title, stmt.text_at(1));
    topics.push_back(std::move(topic));
  }
  return topics;
}

// The id serves only to order the rows and is dropped, so the position in the list is all that
// remains of the source's comment order.
Result<std::vector<CommentPack>> read_comments(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(
      db::Statement stmt,
      item_rows(conn,
                "SELECT id, content, created_at FROM item_comment WHERE item_id = ?1 ORDER BY id",
                item_id));
  std::vector<CommentPack> comments;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    CommentPack comment;
    QV_ASSIGN(comment.content, stmt.text_at(1));
    QV_ASSIGN(comment.created_at, stmt.text_at(2));
    comments.push_back(std::move(comment));
  }
  return comments;
}

// A missing row and a stored 0 stay distinct: the first gives an empty optional, the second an
// optional holding 0, and the fingerprint's equality tells them apart.
Result<std::optional<int64_t>> read_counter(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            item_rows(conn, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<int64_t>{};
  QV_ASSIGN(int64_t last_seq, int_at(stmt, 0));
  return std::optional<int64_t>{last_seq};
}

// Same query and order as read_images, but this one keeps the id, so an image replaced by another
// with identical bytes and number still changes the fingerprint.
Result<std::vector<ImageDigest>> image_digests(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(
      db::Statement stmt,
      item_rows(conn, "SELECT id, seq, mime, data FROM item_image WHERE item_id = ?1 ORDER BY seq",
                item_id));
  std::vector<ImageDigest> digests;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    ImageDigest digest;
    QV_ASSIGN(digest.id, stmt.text_at(0));
    QV_ASSIGN(digest.seq, int_at(stmt, 1));
    QV_ASSIGN(digest.mime, stmt.text_at(2));
    // Hashed in SQLite's own buffer: the bytes are never copied here.
    std::span<const unsigned char> data = stmt.column_blob_view(3);
    // Size and digest come from the same view, which must be used up before the next step makes it
    // invalid.
    digest.size = static_cast<int64_t>(data.size());
    digest.sha256 = sha256_hex(data);
    digests.push_back(std::move(digest));
  }
  return digests;
}

// Comment counterpart of image_digests; a changed text shows in the digest, a replaced comment in
// the id.
Result<std::vector<CommentDigest>> comment_digests(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(
      db::Statement stmt,
      item_rows(conn,
                "SELECT id, created_at, content FROM item_comment WHERE item_id = ?1 ORDER BY id",
                item_id));
  std::vector<CommentDigest> digests;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    CommentDigest digest;
    QV_ASSIGN(digest.id, stmt.text_at(0));
    QV_ASSIGN(digest.created_at, stmt.text_at(1));
    QV_ASSIGN(std::string content, stmt.text_at(2));
    // The span only borrows from content, which lives until the end of this pass of the loop.
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(content.data()),
                                         content.size());
    // Counts bytes, not characters: "图1" has size 4, three bytes for the first character and one
    // for the digit.
    digest.size = static_cast<int64_t>(bytes.size());
    digest.sha256 = sha256_hex(bytes);
    digests.push_back(std::move(digest));
  }
  return digests;
}

// Images of 300 and 200 bytes give 500. SUM over no rows is NULL, which COALESCE turns into 0 for
// an item without images.
Result<int64_t> image_bytes_total(db::Connection& conn, std::string_view item_id) {
  // length() of a blob reads the record header only, not the bytes.
  QV_ASSIGN(
      db::Statement stmt,
      item_rows(conn, "SELECT COALESCE(SUM(length(data)), 0) FROM item_image WHERE item_id = ?1",
                item_id));
  // An aggregate without GROUP BY yields exactly one row even when nothing matches, so the zero
  // below is only a fallback.
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return int64_t{0};
  return stmt.column_int64(0);
}

}  // namespace quorvel::move_item
