/*
 * Turns the present rows of eight tables into ops, and compaction later writes them as the whole
 * new log. One reader per table or group of rows appends to a single shared vector, so the order
 * of calls in synthesize_baseline is the order of the ops. Most readers go through each_row, which
 * hands them the statement standing on a row; space_name reads its single row itself. The first
 * failed read ends the whole run, and the ops gathered so far are dropped with the vector.
 */
#include "epoch/baseline.h"

#include <optional>
#include <utility>

#include "board/seed_columns.h"

namespace quorvel::epoch {
namespace {

using nlohmann::json;

// An absent text becomes an explicit JSON null, so the key stays in the payload. An empty text is
// not absent: it is stated as "".
json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Every single-field op has the same payload shape. An alias "desk" on device D gives entity
// "device", id D and {"field":"alias","value":"desk"}.
BaselineOp set_field(const char* entity, const std::string& id, const char* field, json value) {
  return BaselineOp{entity, id, "set_field", json{{"field", field}, {"value", std::move(value)}}};
}

// Calls `read_row` on every row of `sql` in its order.
template <class ReadRow>
Status each_row(db::Connection& conn, std::string_view sql, ReadRow read_row) {
  // One statement serves the whole walk. The reader gets it by reference and may only read columns
  // from it: a step taken inside the reader would skip a row.
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return {};
    // A reader's error ends the walk at that row and is passed up. A reader that wants to leave a
    // row out returns success without pushing an op.
    QV_TRY(read_row(stmt));
  }
}

Status space_name(db::Connection& conn, std::vector<BaselineOp>& ops) {
  QV_ASSIGN(db::Statement row, conn.prepare("SELECT name FROM space_profile WHERE key = 'profile'"));
  QV_ASSIGN(bool found, row.step());
  // No profile row means no op at all. A row whose name is NULL does give an op, with a null
  // value, so the two states stay distinct in the log.
  if (!found) return {};
  QV_ASSIGN(auto name, row.optional_text_at(0));
  ops.push_back(set_field("space", "profile", "name", text_or_null(name)));
  return {};
}

// A device without an alias is stated too, with null, so each row of device_profile is backed by
// one op.
Status device_aliases(db::Connection& conn, std::vector<BaselineOp>& ops) {
  return each_row(conn, "SELECT device_id, alias FROM device_profile ORDER BY device_id",
                  [&](db::Statement& row) -> Status {
                    QV_ASSIGN(std::string device, row.text_at(0));
                    QV_ASSIGN(auto alias, row.optional_text_at(1));
                    ops.push_back(set_field("device", device, "alias", text_or_null(alias)));
                    return {};
                  });
}

// The create op carries only the title and the creation time. Whatever else the row holds follows
// as set_field ops on the same id, and they must come after the create they change.
Status topics(db::Connection& conn, std::vector<BaselineOp>& ops) {
  return each_row(
      conn,
      "SELECT id, title, created_at, updated_at, color, position, kind FROM topics ORDER BY id",
      [&](db::Statement& row) -> Status {
        QV_ASSIGN(std::string id, row.text_at(0));
        QV_ASSIGN(std::string title, row.text_at(1));
        QV_ASSIGN(std::string created_at, row.text_at(2));
        QV_ASSIGN(std::string updated_at, row.text_at(3));
        QV_ASSIGN(auto color, row.optional_text_at(4));
        QV_ASSIGN(auto position, row.optional_text_at(5));
        QV_ASSIGN(auto kind, row.optional_text_at(6));
        ops.push_back(
            BaselineOp{"topic", id, "create", json{{"title", title}, {"created_at", created_at}}});
        // Stated only when it differs from the creation time: a topic never touched since its
        // creation gives a create alone, while one with a later updated_at, a colour and no
        // position or kind gives three ops, create, updated_at and color.
        if (updated_at != created_at) ops.push_back(set_field("topic", id, "updated_at", updated_at));
        // A NULL here gives no op, unlike a device alias or the space name, where null is written
        // out. An empty text counts as set and is stated.
        if (color) ops.push_back(set_field("topic", id, "color", *color));
        if (position) ops.push_back(set_field("topic", id, "position", *position));
        if (kind) ops.push_back(set_field("topic", id, "kind", *kind));
        return {};
      });
}

// The inbox and filed seeds carry no op; the four task seeds exist in
// every space and are stated by their title and position alone.
Status board_columns(db::Connection& conn, std::vector<BaselineOp>& ops) {
  return each_row(
      conn,
      "SELECT id, title, kind, system, position, created_at, tombstoned_at FROM board_column "
      "ORDER BY id",
      [&](db::Statement& row) -> Status {
        QV_ASSIGN(std::string id, row.text_at(0));
        QV_ASSIGN(std::string title, row.text_at(1));
        QV_ASSIGN(std::string kind, row.text_at(2));
        QV_ASSIGN(int64_t system, row.int_at(3));
        QV_ASSIGN(std::string position, row.text_at(4));
        QV_ASSIGN(std::string created_at, row.text_at(5));
        QV_ASSIGN(auto tombstoned_at, row.optional_text_at(6));
        // This test comes before the wider seed test and before the tombstone below, so for these
        // columns neither a changed title nor a tombstone mark reaches the log.
        if (board::is_system_seed_column(id)) return {};
        // A seed is never created by an op, so its title and position are set on a column that is
        // taken to exist. They are stated even when they still have their first values.
        if (board::is_seed_column(id)) {
          ops.push_back(set_field("board_column", id, "title", title));
          ops.push_back(set_field("board_column", id, "position", position));
        } else {
          // A column that is not a seed needs its full description, since nothing else states it.
          // The integer flag becomes a JSON boolean: 1 gives true, and every other number gives
          // false.
          ops.push_back(BaselineOp{"board_column", id, "create",
                                   json{{"title", title},
                                        {"kind", kind},
                                        {"position", position},
                                        {"created_at", created_at},
                                        {"system", system == 1}}});
        }
        // Comes last, so that the column is stated before it is tombstoned. The payload is empty:
        // the stored mark is not copied, because compaction later gives the column the HLC of this
        // very op. Seeds that passed the first test can be tombstoned here as well.
        if (tombstoned_at) ops.push_back(BaselineOp{"board_column", id, "tombstone", json::object()});
        return {};
      });
}

Status items(db::Connection& conn, std::vector<BaselineOp>& ops) {
  return each_row(
      conn,
      "SELECT id, content, stage, created_at, born_stage, due_on, priority, position, "
      "archived_at, sealed_at, done_at, born_device FROM items ORDER BY id",
      [&](db::Statement& row) -> Status {
        QV_ASSIGN(std::string id, row.text_at(0));
        QV_ASSIGN(std::string content, row.text_at(1));
        QV_ASSIGN(std::string stage, row.text_at(2));
        QV_ASSIGN(std::string created_at, row.text_at(3));
        QV_ASSIGN(auto born_stage, row.optional_text_at(4));
        QV_ASSIGN(auto due_on, row.optional_text_at(5));
        QV_ASSIGN(auto priority, row.optional_int_at(6));
        QV_ASSIGN(auto position, row.optional_text_at(7));
        QV_ASSIGN(auto archived_at, row.optional_text_at(8));
        QV_ASSIGN(auto sealed_at, row.optional_text_at(9));
        QV_ASSIGN(auto done_at, row.optional_text_at(10));
        QV_ASSIGN(auto born_device, row.optional_text_at(11));
        // The create op carries the item's nullable birth and planning fields as explicit nulls,
        // so its payload has the same eight keys for every item. A priority of 0 is a value and
        // stays 0; only NULL becomes null.
        ops.push_back(BaselineOp{"item", id, "create",
                                 json{{"content", content},
                                      {"stage", stage},
                                      {"created_at", created_at},
                                      {"born_stage", text_or_null(born_stage)},
                                      {"due_on", text_or_null(due_on)},
                                      {"priority", priority ? json(*priority) : json(nullptr)},
                                      {"position", text_or_null(position)},
                                      {"born_device", text_or_null(born_device)}}});
        // The three closing marks are not part of the create payload and are stated only when set.
        // An item with just done_at gives two ops, one with all three marks gives four.
        if (archived_at) ops.push_back(set_field("item", id, "archived_at", *archived_at));
        if (sealed_at) ops.push_back(set_field("item", id, "sealed_at", *sealed_at));
        if (done_at) ops.push_back(set_field("item", id, "done_at", *done_at));
        return {};
      });
}

Status topic_links(db::Connection& conn, std::vector<BaselineOp>& ops) {
  return each_row(conn, "SELECT item_id, topic_id FROM item_topic ORDER BY item_id, topic_id",
                  [&](db::Statement& row) -> Status {
                    QV_ASSIGN(std::string item_id, row.text_at(0));
                    QV_ASSIGN(std::string topic_id, row.text_at(1));
                    // A link has no id of its own, so the op's id is made from the pair: item A
                    // with topic B gives "A:B". The payload repeats both ids, so a reader of the
                    // op need not split the text.
                    ops.push_back(BaselineOp{"link", item_id + ":" + topic_id, "link_add",
                                             json{{"item_id", item_id}, {"topic_id", topic_id}}});
                    return {};
                  });
}

// An image's number is its present seq; its bytes are reduced to their
// length and digest as the row is read.
Status images(db::Connection& conn, ImageDigests* digests, std::vector<BaselineOp>& ops) {
  // Ordered by item and then number, so the ops of one item's images stand together in their shown
  // order. The numbers are stated as stored: images numbered 1 and 3 stay 1 and 3, and the gap is
  // not closed.
  return each_row(conn, "SELECT id, item_id, seq, mime, data FROM item_image ORDER BY item_id, seq",
                  [&](db::Statement& row) -> Status {
                    QV_ASSIGN(std::string id, row.text_at(0));
                    QV_ASSIGN(std::string item_id, row.text_at(1));
                    QV_ASSIGN(int64_t seq, row.int_at(2));
                    QV_ASSIGN(std::string mime, row.text_at(3));
                    QV_ASSIGN(auto data, row.blob_at(4));
                    ops.push_back(BaselineOp{"image", id, "image_add",
                                             json{{"item_id", item_id},
                                                  {"seq", seq},
                                                  {"mime", mime},
                                                  {"bytes", static_cast<int64_t>(data.size())},
                                                  {"sha256", image_sha256_hex(digests, id, data)}}});
                    return {};
                  });
}

// Refers to its item by id, so the items must already be in the list. One op states the whole
// comment, and an unknown birth device is written as null.
Status comments(db::Connection& conn, std::vector<BaselineOp>& ops) {
  return each_row(
      conn, "SELECT id, item_id, content, created_at, born_device FROM item_comment ORDER BY id",
      [&](db::Statement& row) -> Status {
        QV_ASSIGN(std::string id, row.text_at(0));
        QV_ASSIGN(std::string item_id, row.text_at(1));
        QV_ASSIGN(std::string content, row.text_at(2));
        QV_ASSIGN(std::string created_at, row.text_at(3));
        QV_ASSIGN(auto born_device, row.optional_text_at(4));
        ops.push_back(BaselineOp{"comment", id, "create",
                                 json{{"item_id", item_id},
                                      {"content", content},
                                      {"created_at", created_at},
                                      {"born_device", text_or_null(born_device)}}});
        return {};
      });
}

}  // namespace

// The order of the calls is part of the result. Links need both topics and items before them, and
// images and comments need items; a reader for a new table belongs after the tables its rows point
// to. The digest memo matters to images alone and may be null.
Result<std::vector<BaselineOp>> synthesize_baseline(db::Connection& conn, ImageDigests* digests) {
  std::vector<BaselineOp> ops;
  QV_TRY(space_name(conn, ops));
  QV_TRY(device_aliases(conn, ops));
  QV_TRY(topics(conn, ops));
  QV_TRY(board_columns(conn, ops));
  QV_TRY(items(conn, ops));
  QV_TRY(topic_links(conn, ops));
  QV_TRY(images(conn, digests, ops));
  QV_TRY(comments(conn, ops));
  return ops;
}

}  // namespace quorvel::epoch
