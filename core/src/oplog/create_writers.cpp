// Create ops: the entity's birth snapshot, read back from its new row.
#include <fmt/format.h>

#include "oplog/writers.h"

namespace quorvel::oplog {
namespace {

using nlohmann::json;

// An empty optional becomes an explicit JSON null, so the key stays in the payload and the
// snapshot keeps the same members whether or not the column was set.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json int_or_null(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Reads the snapshot with `read`, wrapping a failure in `message` (entity id,
// then the database error), then appends the create op.
template <class ReadSnapshot>
Status append_create(db::Connection& conn, clock::Clock& clock, std::string_view entity,
                     std::string_view id, const char* message, ReadSnapshot read) {
  // The snapshot is read in full before anything is appended, so a failed read leaves the log as
  // it was.
  Result<json> payload = read();
  if (!payload) {
    // The message is only known at run time, so fmt cannot check it at compile time. Each caller's
    // text must keep exactly two placeholders' worth of meaning in this order: the id, then the
    // database error.
    return fail(fmt::format(fmt::runtime(message), id, payload.error().message));
  }
  // The id and HLC of the new op are dropped here; the create writers report only success or
  // failure.
  QV_TRY(append_returning(conn, clock, entity, id, "create", *payload));
  return {};
}

}  // namespace

Status item_create(db::Connection& conn, clock::Clock& clock, std::string_view item_id) {
  return append_create(conn, clock, "item", item_id, "读取条目出生快照失败({}):{}", [&]() -> Result<json> {
    // The readers below go by position in this SELECT, from 0 for content to 7 for born_device.
    // Adding or moving a column means renumbering them.
    QV_ASSIGN(db::Statement row,
              conn.query_row("SELECT content, stage, created_at, born_stage, due_on, priority, "
                             "position, born_device FROM items WHERE id = ?1",
                             item_id));
    json p = json::object();
    QV_ASSIGN(p["content"], row.text_at(0));
    QV_ASSIGN(p["stage"], row.text_at(1));
    QV_ASSIGN(p["created_at"], row.text_at(2));
    QV_ASSIGN(p["born_stage"], row.text_at(3));
    // Nullable columns are read into locals first, because the optional has to be turned into a
    // value or null before it goes into the payload.
    QV_ASSIGN(auto due_on, row.optional_text_at(4));
    QV_ASSIGN(auto priority, row.optional_int_at(5));
    QV_ASSIGN(auto position, row.optional_text_at(6));
    QV_ASSIGN(auto born_device, row.optional_text_at(7));
    p["due_on"] = text_or_null(due_on);
    p["priority"] = int_or_null(priority);
    p["position"] = text_or_null(position);
    p["born_device"] = text_or_null(born_device);
    return p;
  });
}

Status topic_create(db::Connection& conn, clock::Clock& clock, std::string_view topic_id) {
  return append_create(conn, clock, "topic", topic_id, "读取标签出生快照失败({}):{}", [&]() -> Result<json> {
    QV_ASSIGN(db::Statement row,
              conn.query_row("SELECT title, created_at FROM topics WHERE id = ?1", topic_id));
    json p = json::object();
    QV_ASSIGN(p["title"], row.text_at(0));
    QV_ASSIGN(p["created_at"], row.text_at(1));
    return p;
  });
}

Status comment_create(db::Connection& conn, clock::Clock& clock, std::string_view comment_id) {
  return append_create(conn, clock, "comment", comment_id, "读取留言出生快照失败({}):{}", [&]() -> Result<json> {
    QV_ASSIGN(db::Statement row,
              conn.query_row("SELECT item_id, content, created_at, born_device FROM item_comment "
                             "WHERE id = ?1",
                             comment_id));
    json p = json::object();
    // The entity id names only the comment, so the payload has to say which item it belongs to.
    QV_ASSIGN(p["item_id"], row.text_at(0));
    QV_ASSIGN(p["content"], row.text_at(1));
    QV_ASSIGN(p["created_at"], row.text_at(2));
    QV_ASSIGN(auto born_device, row.optional_text_at(3));
    p["born_device"] = text_or_null(born_device);
    return p;
  });
}

Status board_column_create(db::Connection& conn, clock::Clock& clock, std::string_view column_id) {
  return append_create(conn, clock, "board_column", column_id, "读取看板列出生快照失败({}):{}", [&]() -> Result<json> {
    QV_ASSIGN(db::Statement row,
              conn.query_row("SELECT title, kind, system, position, created_at FROM board_column "
                             "WHERE id = ?1",
                             column_id));
    json p = json::object();
    QV_ASSIGN(p["title"], row.text_at(0));
    QV_ASSIGN(p["kind"], row.text_at(1));
    // Read as an optional integer, since the payload carries a boolean and the conversion is made
    // below.
    QV_ASSIGN(auto system, row.optional_int_at(2));
    QV_ASSIGN(p["position"], row.text_at(3));
    QV_ASSIGN(p["created_at"], row.text_at(4));
    // Only a stored 1 gives true; NULL, 0 or 2 gives false. The replay applier does not read this
    // member and inserts 0 for a column created remotely.
    p["system"] = system.has_value() && *system == 1;
    return p;
  });
}

}  // namespace quorvel::oplog
