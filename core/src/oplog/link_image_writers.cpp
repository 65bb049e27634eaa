// Tombstones, topic links and image ops.
#include <fmt/format.h>

#include "base/sha256.h"
#include "oplog/writers.h"

namespace quorvel::oplog {
namespace {

using nlohmann::json;

// Item "a" and topic "b" give "a:b". link_remove finds earlier adds by this exact text, so the
// order of the parts and the separator must be the same for adding and removing.
std::string link_id(std::string_view item_id, std::string_view topic_id) {
  return fmt::format("{}:{}", item_id, topic_id);
}

// The payload is an empty object, not null: the entity and its id already say everything a
// tombstone needs.
Status append_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view entity,
                        std::string_view id) {
  QV_TRY(append_returning(conn, clock, entity, id, "tombstone", json::object()));
  return {};
}

}  // namespace

Status item_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view item_id) {
  return append_tombstone(conn, clock, "item", item_id);
}

Status topic_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view topic_id) {
  return append_tombstone(conn, clock, "topic", topic_id);
}

// Calls append_returning directly, because append_tombstone would throw away the Appended value
// that is returned here.
Result<Appended> board_column_tombstone(db::Connection& conn, clock::Clock& clock,
                                        std::string_view column_id) {
  return append_returning(conn, clock, "board_column", column_id, "tombstone", json::object());
}

// The item id comes from the caller and is not looked up, so this writer does not need the image
// row to be there still.
Status image_tombstone(db::Connection& conn, clock::Clock& clock, std::string_view image_id,
                       std::string_view item_id) {
  QV_TRY(append_returning(conn, clock, "image", image_id, "image_tombstone",
                          json{{"item_id", item_id}}));
  return {};
}

Status link_add(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                std::string_view topic_id) {
  // Both ids also go into the payload, so a reader need not split the joined entity id.
  QV_TRY(append_returning(conn, clock, "link", link_id(item_id, topic_id), "link_add",
                          json{{"item_id", item_id}, {"topic_id", topic_id}}));
  return {};
}

Status link_remove(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                   std::string_view topic_id) {
  std::string id = link_id(item_id, topic_id);
  // The whole history of adds, including ones an earlier remove already cancelled.
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT op_id FROM oplog WHERE entity = 'link' AND entity_id = ?1 "
                         "AND kind = 'link_add' ORDER BY hlc"));
  QV_TRY(stmt.bind_all(id));
  // Starts as an array so that a link with no logged add sends [] and not null.
  json observed = json::array();
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    observed.push_back(stmt.column_text(0));
  }
  // Appended after the loop has read the log to its end. With adds op1 and op2 logged, observed is
  // ["op1","op2"]; an add that arrives later is not in the list and so is not cancelled by this
  // op.
  QV_TRY(append_returning(conn, clock, "link", id, "link_remove",
                          json{{"item_id", item_id}, {"observed", observed}, {"topic_id", topic_id}}));
  return {};
}

Status image_add(db::Connection& conn, clock::Clock& clock, std::string_view image_id) {
  auto read = [&]() -> Result<json> {
    QV_ASSIGN(db::Statement row,
              conn.query_row("SELECT item_id, seq, mime, data FROM item_image WHERE id = ?1",
                             image_id));
    // The item id is taken from the image row, unlike in image_tombstone, where the caller gives
    // it.
    QV_ASSIGN(std::string item_id, row.text_at(0));
    QV_ASSIGN(auto seq, row.optional_int_at(1));
    QV_ASSIGN(std::string mime, row.text_at(2));
    // seq is read as an optional, so a NULL has to be turned into an error by hand before it is
    // dereferenced below. The error passes through the same wrapping as a failed query.
    if (!seq) return Error{"Invalid column type Null at index: 1, name: seq", SQLITE_MISMATCH};
    // Hashed in SQLite's own buffer: an image of up to 32 MiB is held once.
    std::span<const unsigned char> data = row.column_blob_view(3);
    // The size and the hash are both taken while the row is alive: the view points into the
    // statement's memory and must not outlive this lambda.
    return json{{"bytes", static_cast<int64_t>(data.size())},
                {"item_id", item_id},
                {"mime", mime},
                {"seq", *seq},
                {"sha256", sha256_hex(data)}};
  };
  Result<json> payload = read();
  if (!payload) {
    return fail(fmt::format("读取配图元数据失败({}):{}", image_id, payload.error().message));
  }
  QV_TRY(append_returning(conn, clock, "image", image_id, "image_add", *payload));
  return {};
}

}  // namespace quorvel::oplog
