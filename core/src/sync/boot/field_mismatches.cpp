#include "sync/boot/field_mismatches.h"

#include <fmt/format.h>

#include <algorithm>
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

// These names are spliced into the statements, so only plain names may pass.
Status check_names(std::string_view schema_prefix, std::string_view table,
                   std::span<const FieldRegister> registers) {
  auto refuse = [&](std::string_view field, std::optional<std::string_view> key) -> Status {
    return fail(fmt::format(
        "内部错:字段核对的库前缀/表名/字段名不合法(prefix={} table={} field={} key={})",
        text::debug_str(schema_prefix), text::debug_str(table), text::debug_str(field),
        key ? text::debug_str(*key) : std::string("(无)")));
  };
  if (!is_schema_prefix(schema_prefix) || !is_identifier(table)) {
    return refuse(registers.empty() ? std::string_view() : registers.front().column,
                  registers.empty() ? std::nullopt : registers.front().birth_field);
  }
  for (const FieldRegister& reg : registers) {
    if (!is_identifier(reg.column) || (reg.birth_field && !is_identifier(*reg.birth_field))) {
      return refuse(reg.column, reg.birth_field);
    }
  }
  return {};
}

// A value of a NOT NULL TEXT column, as SQLite orders it under the BINARY
// collation: every text before every blob (numbers are stored there as
// texts), each in byte order. Entity ids and HLCs are read as these, so that
// the C++ side groups and orders the ops exactly as the SQL did.
struct ColumnText {
  int type = SQLITE_NULL;
  std::span<const unsigned char> bytes;

  static ColumnText of(const db::Statement& stmt, int column) {
    return {sqlite3_column_type(stmt.raw(), column), stmt.column_blob_view(column)};
  }
  bool blob() const { return type == SQLITE_BLOB; }
};

struct KeptText {
  bool blob = false;
  std::basic_string<unsigned char> bytes;

  void keep(const ColumnText& value) {
    blob = value.blob();
    bytes.assign(value.bytes.begin(), value.bytes.end());
  }
  bool equals(const ColumnText& value) const {
    return blob == value.blob() && std::ranges::equal(bytes, value.bytes);
  }
  bool before(const ColumnText& value) const {
    if (blob != value.blob()) return value.blob();
    return std::lexicographical_compare(bytes.begin(), bytes.end(), value.bytes.begin(),
                                        value.bytes.end());
  }
  bool after(const KeptText& other) const {
    if (blob != other.blob) return blob;
    return std::lexicographical_compare(other.bytes.begin(), other.bytes.end(), bytes.begin(),
                                        bytes.end());
  }
};

// The newest op seen so far among some of one entity's ops.
struct Newest {
  bool seen = false;
  KeptText hlc;
  int64_t rowid = 0;

  void offer(const ColumnText& op_hlc, int64_t op_rowid) {
    if (seen && !hlc.before(op_hlc)) return;
    seen = true;
    hlc.keep(op_hlc);
    rowid = op_rowid;
  }
};

// Every op of the entity that may win a register, in the log's index order:
// its id, its HLC, whether it is a create, and for a set_field the JSON text
// of the field it names (parsed here, once per op).
std::string ops_sql(std::string_view p) {
  return fmt::format(
      "SELECT entity_id, hlc, kind = 'create', CASE WHEN kind = 'set_field' THEN "
      "payload -> '$.field' END, rowid FROM {0}oplog WHERE entity = ?1 AND kind IN ('create', "
      "'set_field') ORDER BY entity_id",
      p);
}

// One row against the winners of all its registers: ?1 is the row's create
// op, ?2.. each register's winner op, then each register's birth path. One
// result column per register, true where the row is off.
//
// Texts are compared as JSON texts, never through json_extract: SQLite
// 3.40 cuts an extracted text at an escaped U+0000 ("ab\u0000cd" comes out
// as "ab"), which would make a title holding one differ from its own log.
// Payloads are stored in the canonical form, whose string escapes are
// exactly those of json_quote, so equal texts give equal JSON texts (a
// stored value that is no text, NULL or a blob, never equals a text winner).
// Other JSON values (null, numbers) hold no text to cut and keep the SQL
// comparison.
std::string row_sql(std::string_view p, std::string_view table,
                    std::span<const FieldRegister> registers) {
  const int n = static_cast<int>(registers.size());
  std::string columns;
  std::string joins;
  for (int i = 0; i < n; ++i) {
    const std::string path =
        fmt::format("CASE w{0}.kind WHEN 'create' THEN ?{1} ELSE '$.value' END", i, 2 + n + i);
    const std::string_view column = registers[i].column;
    if (i > 0) columns += ", ";
    columns += fmt::format(
        "CASE json_type(w{0}.payload, {1}) WHEN 'text' "
        "THEN typeof(r.{2}) <> 'text' OR json_quote(r.{2}) IS NOT (w{0}.payload -> {1}) "
        "ELSE r.{2} IS NOT json_extract(w{0}.payload, {1}) END",
        i, path, column);
    joins += fmt::format(" JOIN {0}oplog AS w{1} ON w{1}.rowid = ?{2}", p, i, 2 + i);
  }
  return fmt::format(
      "SELECT {0} FROM {1}oplog AS c JOIN {1}{2} AS r ON r.id = c.entity_id{3} "
      "WHERE c.rowid = ?1",
      columns, p, table, joins);
}

// One entity's ops folded into its winners, then its row compared.
class EntityFold {
 public:
  EntityFold(db::Statement& row_check, std::span<const FieldRegister> registers)
      : row_check_(row_check), registers_(registers), set_fields_(registers.size()) {
    // json_quote of a plain name is the name in double quotes.
    for (const FieldRegister& reg : registers) {
      field_texts_.push_back("\"" + std::string(reg.column) + "\"");
      birth_paths_.push_back(reg.birth_field
                                 ? std::optional<std::string>("$." + std::string(*reg.birth_field))
                                 : std::nullopt);
    }
  }

  bool holds(const ColumnText& entity_id) const { return started_ && entity_id_.equals(entity_id); }

  void start(const ColumnText& entity_id) {
    started_ = true;
    entity_id_.keep(entity_id);
    create_ = {};
    std::ranges::fill(set_fields_, Newest{});
  }

  void offer_create(const ColumnText& hlc, int64_t rowid) { create_.offer(hlc, rowid); }

  void offer_set_field(const ColumnText& field, const ColumnText& hlc, int64_t rowid) {
    // `->` gives the field's JSON text, or NULL where there is none. Whole
    // JSON texts are compared, so "title\u0000x" never names "title" (as
    // json_extract, which cuts there, would have it).
    if (field.type != SQLITE_TEXT) return;
    for (size_t i = 0; i < field_texts_.size(); ++i) {
      const std::string& text = field_texts_[i];
      if (std::ranges::equal(field.bytes, text, [](unsigned char a, char b) {
            return a == static_cast<unsigned char>(b);
          })) {
        set_fields_[i].offer(hlc, rowid);
      }
    }
  }

  // A row is compared only when a create op backs it; an entity without a
  // row gives no result.
  Status finish(std::vector<int64_t>& counts) {
    if (!started_ || !create_.seen) return {};
    row_check_.reset();
    QV_TRY(row_check_.bind(1, create_.rowid));
    const int n = static_cast<int>(registers_.size());
    for (int i = 0; i < n; ++i) {
      const Newest& set = set_fields_[i];
      const bool set_wins = set.seen && set.hlc.after(create_.hlc);
      QV_TRY(row_check_.bind(2 + i, set_wins ? set.rowid : create_.rowid));
      QV_TRY(row_check_.bind(2 + n + i, birth_paths_[i]));
    }
    QV_ASSIGN(bool has_row, row_check_.step());
    if (!has_row) return {};
    for (int i = 0; i < n; ++i) {
      if (row_check_.column_int64(i) != 0) ++counts[i];
    }
    return {};
  }

 private:
  db::Statement& row_check_;
  std::span<const FieldRegister> registers_;
  std::vector<std::string> field_texts_;
  std::vector<std::optional<std::string>> birth_paths_;
  bool started_ = false;
  KeptText entity_id_;
  Newest create_;
  std::vector<Newest> set_fields_;
};

}  // namespace

Result<std::vector<int64_t>> count_register_mismatches(db::Connection& conn,
                                                       std::string_view schema_prefix,
                                                       std::string_view entity,
                                                       std::string_view table,
                                                       std::span<const FieldRegister> registers) {
  QV_TRY(check_names(schema_prefix, table, registers));
  std::vector<int64_t> counts(registers.size(), 0);
  if (registers.empty()) return counts;
  QV_ASSIGN(db::Statement ops, conn.prepare(ops_sql(schema_prefix)));
  QV_TRY(ops.bind(1, entity));
  QV_ASSIGN(db::Statement row_check, conn.prepare(row_sql(schema_prefix, table, registers)));
  EntityFold fold(row_check, registers);
  while (true) {
    QV_ASSIGN(bool has_op, ops.step());
    if (!has_op) break;
    const ColumnText entity_id = ColumnText::of(ops, 0);
    if (!fold.holds(entity_id)) {
      // The row check is another statement: this one's values stay valid.
      QV_TRY(fold.finish(counts));
      fold.start(entity_id);
    }
    const ColumnText hlc = ColumnText::of(ops, 1);
    const int64_t rowid = ops.column_int64(4);
    if (ops.column_int64(2) != 0) {
      fold.offer_create(hlc, rowid);
    } else {
      fold.offer_set_field(ColumnText::of(ops, 3), hlc, rowid);
    }
  }
  QV_TRY(fold.finish(counts));
  return counts;
}

Result<int64_t> count_field_mismatches(db::Connection& conn, std::string_view schema_prefix,
                                       std::string_view entity, std::string_view table,
                                       std::string_view field,
                                       std::optional<std::string_view> create_key) {
  const FieldRegister reg{field, create_key};
  QV_ASSIGN(std::vector<int64_t> counts,
            count_register_mismatches(conn, schema_prefix, entity, table, {&reg, 1}));
  return counts.front();
}

}  // namespace quorvel::sync::boot
