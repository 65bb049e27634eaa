#include "sync/boot/field_mismatches.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "text/debug_form.h"

namespace quorvel::sync::boot {
namespace {

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !digit(c)) return false;
  }
  return true;
}

// The main database, or the attached snapshot: nothing else is ever read.
bool is_schema_prefix(std::string_view prefix) { return prefix.empty() || prefix == "boot."; }

}  // namespace

Result<int64_t> count_field_mismatches(db::Connection& conn, std::string_view schema_prefix,
                                       std::string_view entity, std::string_view table,
                                       std::string_view field,
                                       std::optional<std::string_view> create_key) {
  // These four are spliced into the statement, so only plain names may pass.
  if (!is_schema_prefix(schema_prefix) || !is_identifier(table) || !is_identifier(field) ||
      (create_key && !is_identifier(*create_key))) {
    return fail(fmt::format(
        "内部错:字段核对的库前缀/表名/字段名不合法(prefix={} table={} field={} key={})",
        text::debug_str(schema_prefix), text::debug_str(table), text::debug_str(field),
        create_key ? text::debug_str(*create_key) : std::string("(无)")));
  }
  // The winner is the newest op among the create ops (their payload member)
  // and the set_field ops of this field (their value); HLCs are unique and
  // their text order is their logical order.
  //
  // Texts are compared as JSON texts, never through json_extract: SQLite
  // 3.40 cuts an extracted text at an escaped U+0000 ("ab\u0000cd" comes out
  // as "ab"), which would make a title holding one differ from its own log,
  // or make "title\u0000x" pass for the field "title". Payloads are stored in
  // the canonical form, whose string escapes are exactly those of
  // json_quote, so equal texts give equal JSON texts (a stored value that is
  // no text, NULL or a blob, never equals a text winner). Other JSON values
  // (null, numbers) hold no text to cut and keep the SQL comparison.
  const std::string winner_path = "CASE o.kind WHEN 'create' THEN ?3 ELSE '$.value' END";
  const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM {0}{1} AS r "
      "WHERE EXISTS (SELECT 1 FROM {0}oplog AS c "
      "WHERE c.entity = ?1 AND c.entity_id = r.id AND c.kind = 'create') "
      "AND ("
      "SELECT CASE json_type(o.payload, {3}) WHEN 'text' "
      "THEN typeof(r.{2}) <> 'text' OR json_quote(r.{2}) IS NOT (o.payload -> {3}) "
      "ELSE r.{2} IS NOT json_extract(o.payload, {3}) END "
      "FROM {0}oplog AS o "
      "WHERE o.entity = ?1 AND o.entity_id = r.id AND (o.kind = 'create' OR "
      "(o.kind = 'set_field' AND (o.payload -> '$.field') = json_quote(?2))) "
      "ORDER BY o.hlc DESC LIMIT 1)",
      schema_prefix, table, field, winner_path);
  // A field that no create carries has no birth value: a NULL path makes
  // json_extract give NULL for the create.
  std::optional<std::string> create_path;
  if (create_key) create_path = fmt::format("$.{}", *create_key);
  QV_ASSIGN(db::Statement stmt, conn.query_row(sql, entity, field, create_path));
  return stmt.column_int64(0);
}

}  // namespace quorvel::sync::boot
