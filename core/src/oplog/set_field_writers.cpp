// set_field ops: one per changed field, carrying the value as stored.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/bug.h"
#include "oplog/writers.h"

namespace quorvel::oplog {
namespace {

using nlohmann::json;

// How a field's value is read and sent.
enum class FieldType { Text, OptionalText, OptionalInt };

// The name is used twice: as the column in the SELECT and as the "field" member of the payload, so
// the two cannot differ.
struct Field {
  std::string_view name;
  FieldType type;
};

// What append_set_fields needs to serve one entity. The entity name goes into the op and the table
// name into the SQL; they may differ, as with "item" and "items".
struct SetWriter {
  std::string_view entity;
  std::string_view table;
  // Borrowed, not owned: it points into one of the constant arrays below, which live as long as
  // the program.
  const Field* fields;
  size_t field_count;
  const char* unknown_field;  // Bug message, the field name filled in
  const char* read_failed;    // field, entity id, database error
};

// The size must match the number of entries. A larger number would compile and leave a trailing
// field with an empty name.
constexpr std::array<Field, 8> kItemFields{{
    {"content", FieldType::Text},
    {"stage", FieldType::Text},
    {"done_at", FieldType::Text},  // set when a task reaches done; never cleared
    {"due_on", FieldType::OptionalText},
    {"position", FieldType::OptionalText},
    {"sealed_at", FieldType::OptionalText},
    {"archived_at", FieldType::OptionalText},
    {"priority", FieldType::OptionalInt},
}};

// Each of these may be sent as null, the title included, although topic_create reads the title as
// required text.
constexpr std::array<Field, 5> kTopicFields{{
    {"title", FieldType::OptionalText},
    {"color", FieldType::OptionalText},
    {"kind", FieldType::OptionalText},
    {"position", FieldType::OptionalText},
    {"updated_at", FieldType::OptionalText},
}};

// kind, system and created_at are birth fields of a column and never set.
constexpr std::array<Field, 2> kBoardColumnFields{{
    {"title", FieldType::Text},
    {"position", FieldType::Text},
}};

const SetWriter kItemWriter{"item", "items", kItemFields.data(), kItemFields.size(),
                            "item set_field 不认识的字段(必是 bug):{}",
                            "读取条目字段 {} 失败({}):{}"};
const SetWriter kTopicWriter{"topic", "topics", kTopicFields.data(), kTopicFields.size(),
                             "topic set_field 不认识的字段(必是 bug):{}",
                             "读取标签字段 {} 失败({}):{}"};
const SetWriter kBoardColumnWriter{"board_column", "board_column", kBoardColumnFields.data(),
                                   kBoardColumnFields.size(),
                                   "board_column set_field 不认识的字段(必是 bug):{}",
                                   "读取看板列字段 {} 失败({}):{}"};

// Builds one query per field: for due_on of an item it is "SELECT due_on FROM items WHERE id =
// ?1". Only the id is bound, since SQLite cannot bind a column or table name.
Result<json> read_field(db::Connection& conn, const SetWriter& writer, const Field& field,
                        std::string_view id) {
  // The name comes from the fixed list above, never from outside input.
  std::string sql = fmt::format("SELECT {} FROM {} WHERE id = ?1", field.name, writer.table);
  QV_ASSIGN(db::Statement row, conn.query_row(sql, id));
  // The type decides whether NULL is a value to send. The two optional types turn it into JSON
  // null, while Text has no such branch.
  switch (field.type) {
    case FieldType::Text: {
      QV_ASSIGN(std::string v, row.text_at(0));
      return json(v);
    }
    case FieldType::OptionalText: {
      QV_ASSIGN(auto v, row.optional_text_at(0));
      return v ? json(*v) : json(nullptr);
    }
    case FieldType::OptionalInt: {
      QV_ASSIGN(auto v, row.optional_int_at(0));
      return v ? json(*v) : json(nullptr);
    }
  }
  // Not reached for the three enumerators, which all return above; it gives the function a result
  // on every path.
  return json(nullptr);
}

// Appends one op per name and stops at the first failure. Ops for earlier names are then already
// in the log, so the caller must roll back its transaction to keep all or none. An empty list
// appends nothing, and a name given twice gives two ops.
Status append_set_fields(db::Connection& conn, clock::Clock& clock, const SetWriter& writer,
                         std::string_view id, const std::vector<std::string>& names,
                         Stamp stamp = Stamp::Now) {
  for (const std::string& name : names) {
    const Field* end = writer.fields + writer.field_count;
    const Field* field =
        std::find_if(writer.fields, end, [&](const Field& f) { return f.name == name; });
    // This must not return: the field pointer is dereferenced just below, and here it would point
    // past the end of the list.
    if (field == end) raise_bug(fmt::format(fmt::runtime(writer.unknown_field), name));

    // Reads the row as it is now, so the caller must have written the new value before calling.
    Result<json> value = read_field(conn, writer, *field, id);
    if (!value) {
      return fail(fmt::format(fmt::runtime(writer.read_failed), name, id, value.error().message));
    }
    // A priority of 2 is sent as {"field":"priority","value":2}, and a cleared one as
    // {"field":"priority","value":null}.
    json payload = {{"field", name}, {"value", *value}};
    QV_TRY(append_returning(conn, clock, writer.entity, id, "set_field", payload, stamp));
  }
  return {};
}

// A register's value: the one column of its single row, or null.
Status append_register(db::Connection& conn, clock::Clock& clock, std::string_view entity,
                       std::string_view entity_id, std::string_view field, std::string_view sql,
                       const char* read_failed, std::string_view key) {
  // An empty key means the statement has no parameter to bind, as with the space name, whose row
  // key is written into the SQL.
  Result<db::Statement> row = key.empty() ? conn.query_row(sql) : conn.query_row(sql, key);
  // A failed query is carried over as a failed value, so both kinds of failure end in the single
  // message below.
  Result<std::optional<std::string>> value =
      row ? row->optional_text_at(0) : Result<std::optional<std::string>>(row.error());
  if (!value) return fail(fmt::format(fmt::runtime(read_failed), value.error().message));
  // The first star unwraps the Result and the second the optional. A NULL column is still sent, as
  // null, so clearing a register also produces an op.
  json payload = {{"field", field}, {"value", *value ? json(**value) : json(nullptr)}};
  QV_TRY(append_returning(conn, clock, entity, entity_id, "set_field", payload));
  return {};
}

}  // namespace

// The only setter that lets its caller choose the stamp; the topic and column setters use the
// default, Stamp::Now.
Status item_set(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                const std::vector<std::string>& fields, Stamp stamp) {
  return append_set_fields(conn, clock, kItemWriter, item_id, fields, stamp);
}

Status topic_set(db::Connection& conn, clock::Clock& clock, std::string_view topic_id,
                 const std::vector<std::string>& fields) {
  return append_set_fields(conn, clock, kTopicWriter, topic_id, fields);
}

Status board_column_set(db::Connection& conn, clock::Clock& clock, std::string_view column_id,
                        const std::vector<std::string>& fields) {
  return append_set_fields(conn, clock, kBoardColumnWriter, column_id, fields);
}

Status space_set_name(db::Connection& conn, clock::Clock& clock) {
  // The entity id is the fixed word "profile", so every write of the name goes to one and the same
  // register.
  return append_register(conn, clock, "space", "profile", "name",
                         "SELECT name FROM space_profile WHERE key = 'profile'",
                         "读取空间名失败(编排层应先落行):{}", "");
}

Status device_set_alias(db::Connection& conn, clock::Clock& clock, std::string_view device_id) {
  // The device id serves both as the op's entity id and as the key that selects the row.
  return append_register(conn, clock, "device", device_id, "alias",
                         "SELECT alias FROM device_profile WHERE device_id = ?1",
                         "读取设备别名失败(编排层应先落行):{}", device_id);
}

}  // namespace quorvel::oplog
