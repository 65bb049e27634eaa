// Comments on items: short synchronised texts that are added and deleted,
// never edited. Adding and removing each run one deferred transaction that
// writes the row and appends its op; an item's comments are read page by page
// with a keyset cursor, newest first.
//
// No state of its own. Callers hold the space's database lock (and for add
// and remove the clock lock after it), so a connection is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::comments {

inline constexpr int64_t MAX_COMMENTS_PER_ITEM = 500;
inline constexpr size_t PAGE_MAX_ROWS = 50;
inline constexpr size_t PAGE_MAX_CONTENT_BYTES = 262'144;

struct Comment {
  std::string id;
  std::string content;
  std::string created_at;
  std::optional<std::string> born_device;  // absent: author unknown (moved in from another space)

  friend bool operator==(const Comment&, const Comment&) = default;
};

// Where a page ended: the created_at and id of its last comment.
struct CommentCursor {
  std::string created_at;
  std::string id;

  friend bool operator==(const CommentCursor&, const CommentCursor&) = default;
};

struct CommentPage {
  std::vector<Comment> rows;                 // newest first
  std::optional<CommentCursor> next_cursor;  // absent only for an empty page
  bool has_more = false;
};

// Adds a comment (trimmed of white space) to an existing item and returns its
// id. Refuses empty or overlong content, an item id that is not a canonical
// ULID, an unknown item and an item that already has 500 comments.
Result<std::string> add(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                        std::string_view content);

// Deletes a comment and logs its tombstone. A comment that is not there
// (never was, or already removed) is not an error: nothing changes and no op
// is written.
Status remove(db::Connection& conn, clock::Clock& clock, std::string_view comment_id);

// One page of the item's comments, newest first: without a cursor the first
// page, with a page's next_cursor the page after it. A page holds at most 50
// comments and at most 262,144 bytes of content (its first comment always
// fits). Pages never repeat or skip a comment.
Result<CommentPage> list_for_item(db::Connection& conn, std::string_view item_id,
                                  const std::optional<CommentCursor>& cursor);

// The number of comments of every item that has any.
Result<std::map<std::string, int64_t>> counts_all(db::Connection& conn);

// The page as the pages receive it, compact:
// {"rows":[{"id":..,"content":..,"created_at":..,"born_device":..|null},..],
//  "next_cursor":[created_at,id]|null,"has_more":true|false}
std::string page_json(const CommentPage& page);

}  // namespace quorvel::comments
