// Reading an item's comments page by page, and the page's JSON form.
#include <nlohmann/json.hpp>

#include "comments/comments.h"

namespace quorvel::comments {
namespace {

// One more row than a page holds, so a full page knows whether more follow.
constexpr int64_t FETCH_LIMIT = static_cast<int64_t>(PAGE_MAX_ROWS) + 1;

// (created_at, id) descending is a total order: the cursor resumes exactly
// after the last row taken, also among comments of one timestamp.
Result<db::Statement> page_query(db::Connection& conn, std::string_view item_id,
                                 const std::optional<CommentCursor>& cursor) {
  if (!cursor) {
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("SELECT id, content, created_at, born_device FROM item_comment "
                           "WHERE item_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2"));
    QV_TRY(stmt.bind_all(item_id, FETCH_LIMIT));
    return stmt;
  }
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT id, content, created_at, born_device FROM item_comment "
                         "WHERE item_id = ?1 AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
                         "ORDER BY created_at DESC, id DESC LIMIT ?4"));
  QV_TRY(stmt.bind_all(item_id, cursor->created_at, cursor->id, FETCH_LIMIT));
  return stmt;
}

}  // namespace

Result<CommentPage> list_for_item(db::Connection& conn, std::string_view item_id,
                                  const std::optional<CommentCursor>& cursor) {
  QV_ASSIGN(db::Statement stmt, page_query(conn, item_id, cursor));
  CommentPage page;
  size_t content_bytes = 0;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    Comment comment;
    QV_ASSIGN(comment.id, stmt.text_at(0));
    QV_ASSIGN(comment.content, stmt.text_at(1));
    QV_ASSIGN(comment.created_at, stmt.text_at(2));
    QV_ASSIGN(comment.born_device, stmt.optional_text_at(3));
    if (!page.rows.empty()) {
      // The first comment always enters, however long it is.
      if (page.rows.size() >= PAGE_MAX_ROWS ||
          content_bytes + comment.content.size() > PAGE_MAX_CONTENT_BYTES) {
        page.has_more = true;
        break;
      }
    }
    content_bytes += comment.content.size();
    page.rows.push_back(std::move(comment));
  }
  if (!page.rows.empty()) {
    page.next_cursor = CommentCursor{page.rows.back().created_at, page.rows.back().id};
  }
  return page;
}

std::string page_json(const CommentPage& page) {
  using nlohmann::ordered_json;
  ordered_json rows = ordered_json::array();
  for (const Comment& comment : page.rows) {
    ordered_json row = ordered_json::object();
    row["id"] = comment.id;
    row["content"] = comment.content;
    row["created_at"] = comment.created_at;
    row["born_device"] = comment.born_device ? ordered_json(*comment.born_device) : ordered_json();
    rows.push_back(std::move(row));
  }
  ordered_json out = ordered_json::object();
  out["rows"] = std::move(rows);
  out["next_cursor"] = page.next_cursor
                           ? ordered_json::array({page.next_cursor->created_at, page.next_cursor->id})
                           : ordered_json();
  out["has_more"] = page.has_more;
  // A stored text that is not valid UTF-8 (it can only come from outside)
  // is shown with U+FFFD rather than failing the whole page.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::comments
