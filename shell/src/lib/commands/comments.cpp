// The comment commands: each the frame around one call of the comments
// module, whose results and refusals pass through unchanged.
#include "commands/comments.h"

#include "comments/comments.h"
#include "commands/space_frame.h"

namespace quorvel::app_lib::comment_cmd {
namespace {

// Moves the strings out of `comment`, so the caller's record is spent afterwards and must not be
// read again. A comment without a `born_device` keeps the key, with null as its value.
Json to_json(comments::Comment& comment) {
  Json row;
  row["id"] = std::move(comment.id);
  row["content"] = std::move(comment.content);
  row["created_at"] = std::move(comment.created_at);
  row["born_device"] = comment.born_device ? Json(std::move(*comment.born_device)) : Json(nullptr);
  return row;
}

// Empties the page's rows through the overload above, so a page can be turned into JSON just once.
// An empty page still answers `rows` as [], not null.
Json to_json(comments::CommentPage& page) {
  Json rows = Json::array();
  for (comments::Comment& comment : page.rows) rows.push_back(to_json(comment));
  Json answer;
  answer["rows"] = std::move(rows);
  // The cursor goes out as a pair in fixed order, [created_at, id], or as null when the page
  // carries none.
  answer["next_cursor"] = page.next_cursor
                              ? Json::array({page.next_cursor->created_at, page.next_cursor->id})
                              : Json(nullptr);
  answer["has_more"] = page.has_more;
  return answer;
}

// Copies the dispatcher's cursor into the comments module's own type; no cursor stays no cursor.
std::optional<comments::CommentCursor> to_core(const std::optional<CommentCursor>& cursor) {
  if (!cursor) return std::nullopt;
  return comments::CommentCursor{cursor->created_at, cursor->id};
}

}  // namespace

CommandResult add_item_comment(App& app, const std::string& space_id, const std::string& item_id,
                               const std::string& content) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string id, comments::add(conn, clock, item_id, content));
    return Json(std::move(id));
  });
}

CommandResult delete_item_comment(App& app, const std::string& space_id, const std::string& id) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    // A refusal from the module leaves here as the command's error, so null is answered only after
    // a removal that succeeded.
    QV_TRY(comments::remove(conn, clock, id));
    return Json(nullptr);
  });
}

CommandResult list_item_comments(App& app, const std::string& space_id, const std::string& item_id,
                                 const std::optional<CommentCursor>& cursor) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(comments::CommentPage page, comments::list_for_item(conn, item_id, to_core(cursor)));
    return to_json(page);
  });
}

CommandResult item_comment_counts(App& app, const std::string& space_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto counts, comments::counts_all(conn));
    // Made an object up front, so that no counts at all answer {}. An item that `counts_all`
    // leaves out has no key here, rather than a zero.
    Json answer = Json::object();
    for (const auto& [item_id, count] : counts) answer[item_id] = count;
    return answer;
  });
}

}  // namespace quorvel::app_lib::comment_cmd
