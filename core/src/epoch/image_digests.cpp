/*
 * Keeps a memo of image digests that holds only while a write counter stands still. Temporary
 * triggers call a C function registered on the same connection, which raises writes_; known()
 * compares that with writes_seen_ and empties the map when they differ. remember() stores nothing
 * until known() has caught up, so a caller asks known() first, as sha256_hex_of() does.
 */
#include "epoch/image_digests.h"

#include <fmt/format.h>

#include "base/sha256.h"

namespace quorvel::epoch {
namespace {

constexpr const char* kWatchFunction = "quorvel_image_row_written";

// SQLite fires these once per row, so an update of three rows adds three to the count; only the
// fact that it moved matters.
constexpr std::string_view kWatchTriggers[] = {
    "CREATE TEMP TRIGGER quorvel_watch_image_insert AFTER INSERT ON main.item_image "
    "BEGIN SELECT quorvel_image_row_written(); END",
    "CREATE TEMP TRIGGER quorvel_watch_image_update AFTER UPDATE ON main.item_image "
    "BEGIN SELECT quorvel_image_row_written(); END",
    "CREATE TEMP TRIGGER quorvel_watch_image_delete AFTER DELETE ON main.item_image "
    "BEGIN SELECT quorvel_image_row_written(); END",
};

constexpr const char* kEndWatch =
    "DROP TRIGGER IF EXISTS temp.quorvel_watch_image_insert; "
    "DROP TRIGGER IF EXISTS temp.quorvel_watch_image_update; "
    "DROP TRIGGER IF EXISTS temp.quorvel_watch_image_delete";

void row_written(sqlite3_context* context, int, sqlite3_value**) {
  static_cast<ImageDigests*>(sqlite3_user_data(context))->note_write();
  sqlite3_result_null(context);
}

}  // namespace

Result<std::unique_ptr<ImageDigests>> ImageDigests::watch(db::Connection& conn) {
  // SQLite keeps the memo's raw address as the function's user data, so the object must stay put:
  // returning the unique_ptr moves ownership, not the memo.
  std::unique_ptr<ImageDigests> memo(new ImageDigests(conn));
  if (int rc = sqlite3_create_function(conn.raw(), kWatchFunction, 0, SQLITE_UTF8, memo.get(), row_written,
                                       nullptr, nullptr);
      rc != SQLITE_OK) {
    return fail(fmt::format("登记图字节改写监视失败:{}", db::error_from(conn.raw(), rc).message));
  }
  // If a trigger fails, leaving here destroys the memo, and its destructor drops the triggers
  // already made.
  for (std::string_view sql : kWatchTriggers) {
    if (Status made = conn.exec(sql); !made) {
      return fail(fmt::format("登记图字节改写监视失败:{}", made.error().message));
    }
  }
  return memo;
}

ImageDigests::~ImageDigests() {
  // The triggers may already be gone with a rolled-back transaction; the
  // function goes last, so that no trigger is left calling a missing one.
  sqlite3_exec(conn_.raw(), kEndWatch, nullptr, nullptr, nullptr);
  // Null callbacks are how SQLite unregisters a function.
  sqlite3_create_function(conn_.raw(), kWatchFunction, 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
}

std::string ImageDigests::sha256_hex_of(std::string_view id, std::span<const unsigned char> data) {
  if (const std::string* digest = known(id, data.size())) return *digest;
  std::string digest = sha256_hex(data);
  remember(id, data.size(), digest);
  return digest;
}

const std::string* ImageDigests::known(std::string_view id, std::size_t size) {
  if (writes_ != writes_seen_) {
    known_.clear();
    writes_seen_ = writes_;
  }
  auto at = known_.find(std::string(id));
  // A differing size counts as unknown; the next remember() replaces the entry.
  return at != known_.end() && at->second.size == size ? &at->second.sha256 : nullptr;
}

void ImageDigests::remember(std::string_view id, std::size_t size, std::string sha256) {
  // A write since the bytes were read makes them stale; none can happen
  // while a row is read, but the memo errs towards hashing again.
  if (writes_ != writes_seen_) return;
  known_.insert_or_assign(std::string(id), Known{size, std::move(sha256)});
}

std::string image_sha256_hex(ImageDigests* digests, std::string_view id, std::span<const unsigned char> data) {
  return digests != nullptr ? digests->sha256_hex_of(id, data) : sha256_hex(data);
}

}  // namespace quorvel::epoch
