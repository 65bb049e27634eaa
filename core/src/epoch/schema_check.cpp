#include "epoch/schema_check.h"

#include <fmt/format.h>

#include "db/migrations.h"

namespace quorvel::epoch {
namespace {

// The length of the Unicode white-space character at the front of `text`,
// 0 when there is none. Covers the ASCII controls and the spaces of the
// Unicode White_Space property.
size_t white_space_len(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

Status ensure_current_schema(db::Connection& conn) {
  QV_ASSIGN(std::optional<int64_t> version, conn.query_int("PRAGMA user_version"));
  const int64_t stored = version.value_or(0);
  if (stored == db::LATEST_SCHEMA_VERSION) return {};
  return fail(fmt::format("库版本 v{} ≠ 当前 v{}:压实/认证不与 schema 迁移混流,先升级", stored,
                          db::LATEST_SCHEMA_VERSION));
}

std::string normalize_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  // Quotes are deleted after the pieces are joined, so a piece that is
  // only quotes still earns its separating space.
  bool in_piece = false, pending_space = false;
  for (size_t i = 0; i < sql.size();) {
    if (const size_t ws = white_space_len(sql.substr(i)); ws > 0) {
      pending_space = pending_space || in_piece;
      in_piece = false;
      i += ws;
      continue;
    }
    if (pending_space && !in_piece) out += ' ';
    pending_space = false;
    in_piece = true;
    if (sql[i] != '"') out += sql[i];
    ++i;
  }
  return out;
}

Result<std::vector<SchemaRow>> oplog_schema_normalized(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT type, name, sql FROM sqlite_schema WHERE tbl_name = 'oplog' "
                         "AND sql IS NOT NULL ORDER BY type, name"));
  std::vector<SchemaRow> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return rows;
    QV_ASSIGN(std::string type, stmt.text_at(0));
    QV_ASSIGN(std::string name, stmt.text_at(1));
    QV_ASSIGN(std::string sql, stmt.text_at(2));
    rows.push_back(SchemaRow{std::move(type), std::move(name), normalize_sql(sql)});
  }
}

}  // namespace quorvel::epoch
