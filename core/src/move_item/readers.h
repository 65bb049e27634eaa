// The reads of the source item that a move needs: its column's kind, the
// column it lands in, and its images, topics, comments and counter, each one
// statement inside the caller's transaction. Database errors come back
// unchanged; the column refusals are complete sentences.
//
// No state of its own; the caller holds the space's database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "move_item/package.h"

namespace quorvel::move_item {

// The opening words of every refusal about an item's column: its column
// identity contradicts itself.
inline constexpr std::string_view COLUMN_IDENTITY_CONTRADICTS = "条目的列身份自相矛盾";

// The kind of the column whose id is `stage`, deleted or not; refuses a stage
// that names no column.
Result<std::string> source_kind_of(db::Connection& conn, std::string_view stage);

// The built-in column of the target space that the item lands in: an idea
// keeps its place ("inbox" or "filed"), a task starts again in "todo" from any
// column. Reads nothing; refuses any other pair.
Result<std::string> target_stage_for(std::string_view stage, std::string_view kind);

// The item's images with their bytes, ascending seq.
Result<std::vector<ImagePack>> read_images(db::Connection& conn, std::string_view item_id);
// The topics linked to the item, ascending topic id.
Result<std::vector<TopicRef>> read_topics(db::Connection& conn, std::string_view item_id);
// The item's comments, ascending comment id.
Result<std::vector<CommentPack>> read_comments(db::Connection& conn, std::string_view item_id);
// The last image number handed out for the item; absent without a counter row.
Result<std::optional<int64_t>> read_counter(db::Connection& conn, std::string_view item_id);

// The fingerprint's lists: each image's or comment's size and SHA-256, the
// bytes dropped as soon as they are hashed (one row in memory at a time).
Result<std::vector<ImageDigest>> image_digests(db::Connection& conn, std::string_view item_id);
Result<std::vector<CommentDigest>> comment_digests(db::Connection& conn, std::string_view item_id);

// The total size of the item's image bytes, read without loading them.
Result<int64_t> image_bytes_total(db::Connection& conn, std::string_view item_id);

}  // namespace quorvel::move_item
