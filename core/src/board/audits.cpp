/*
 * Audits the board columns of a database and answers with the first contradiction found.
 * audit_seed_columns compares the built-in rows with SEED_COLUMNS, and audit_tombstone_apply_empty
 * demands an empty authorisation table. audit_board_column_semantics compares rows with the oplog:
 * first it counts ops that may not exist, then it matches titles and positions with the winning
 * ops, and last the tombstone marks. The later steps build on the earlier ones, which have by then
 * refused foreign fields and ops on system columns. The code here only reads; acting on a failure
 * is left to the caller.
 */
#include "board/audits.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/bug.h"
#include "board/seed_columns.h"
#include "sync/boot/field_mismatches.h"
#include "text/debug_form.h"
#include "text/unicode.h"

namespace quorvel::board {
namespace {

// --- Seed rows. ---

struct StoredSeed {
  std::string title;
  std::string kind;
  int64_t system = 0;
  std::string position;
  std::string created_at;
  std::optional<std::string> tombstoned_at;
};

Result<StoredSeed> read_seed(db::Connection& conn, std::string_view id) {
  QV_ASSIGN(db::Statement row,
            conn.query_row("SELECT title, kind, system, position, created_at, tombstoned_at "
                           "FROM board_column WHERE id = ?1",
                           id));
  StoredSeed seed;
  QV_ASSIGN(seed.title, row.text_at(0));
  QV_ASSIGN(seed.kind, row.text_at(1));
  QV_ASSIGN(auto system, row.optional_int_at(2));
  // A null becomes -1, which equals neither 0 nor 1, so the comparison in audit_one_seed refuses
  // it.
  seed.system = system.value_or(-1);
  QV_ASSIGN(seed.position, row.text_at(3));
  QV_ASSIGN(seed.created_at, row.text_at(4));
  QV_ASSIGN(seed.tombstoned_at, row.optional_text_at(5));
  return seed;
}

Status audit_one_seed(db::Connection& conn, const SeedColumn& seed) {
  auto stored = read_seed(conn, seed.id);
  if (!stored) {
    return fail(fmt::format("种子列「{}」读不到({})——库结构残缺,整体拒", seed.id,
                            stored.error().message));
  }
  // kind, system and created_at are checked for every seed, system column or not.
  const int64_t expected_system = seed.system ? 1 : 0;
  if (stored->kind != seed.kind) {
    return fail(fmt::format("种子列「{}」的 kind 是「{}」,应为「{}」(出生字段被改写)", seed.id,
                            stored->kind, seed.kind));
  }
  if (stored->system != expected_system) {
    return fail(fmt::format("种子列「{}」的 system 是 {},应为 {}(出生字段被改写)", seed.id,
                            stored->system, expected_system));
  }
  if (stored->created_at != seed.created_at) {
    return fail(fmt::format(
        "种子列「{}」的 created_at 是「{}」,应为「{}」(它是迁移里写死的 canonical 字面量,漂了 = "
        "两端会分叉)",
        seed.id, stored->created_at, seed.created_at));
  }
  // The other seeds may be renamed, moved and deleted, so their title and position are judged
  // against the log in audit_task_seed_field instead of against constants.
  if (!seed.system) return {};
  if (stored->title != seed.title) {
    return fail(fmt::format("系统列「{}」的 title 是「{}」,应为「{}」(系统列不可改名)", seed.id,
                            stored->title, seed.title));
  }
  if (stored->position != seed.position) {
    return fail(fmt::format("系统列「{}」的 position 是「{}」,应为「{}」(系统列不可排序)",
                            seed.id, stored->position, seed.position));
  }
  if (stored->tombstoned_at) {
    return fail(fmt::format("系统列「{}」带着墓碑标记——系统列不可删除", seed.id));
  }
  return {};
}

// --- Log and rows. ---

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // A digit is accepted anywhere but first: "db2" passes, "2db" does not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

void require_schema_prefix(std::string_view prefix) {
  if (prefix.empty()) return;
  // The prefix is spliced into SQL text, because a schema name cannot be a bound parameter; hence
  // only a plain identifier and its dot get through. "main." passes, "main" and "a b." raise a
  // Bug, and an empty prefix leaves the table names unqualified.
  if (prefix.back() == '.' && is_identifier(prefix.substr(0, prefix.size() - 1))) return;
  raise_bug(fmt::format("看板列语义审计的库前缀不合法:{}(必是 bug)", text::debug_str(prefix)));
}

// The one count routine of the audit: one statement, one integer.
Result<int64_t> count(db::Connection& conn, const std::string& sql) {
  QV_ASSIGN(db::Statement row, conn.query_row(sql));
  return row.column_int64(0);
}

std::vector<std::string_view> system_seed_ids() {
  std::vector<std::string_view> ids;
  for (const SeedColumn& seed : SEED_COLUMNS) {
    if (seed.system) ids.push_back(seed.id);
  }
  return ids;
}

struct CountCheck {
  // Counts the offenders, so 0 is the passing result.
  std::string sql;
  // Filled with the label and the count.
  const char* message;
};

// The text of a JSON string literal as SQLite renders it ("..." with its
// escapes). Unlike json_extract it keeps an escaped U+0000, and unlike a
// JSON parser it passes bytes that are not UTF-8 through, as a payload
// stored by an older build may hold them. A surrogate pair makes one
// character, a lone surrogate stands for itself. Absent for anything else.
std::optional<std::string> json_string_text(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  auto hex4 = [&](size_t at) -> std::optional<char32_t> {
    // Fewer than four characters left before the closing quote makes the escape invalid.
    if (at + 4 > body.size()) return std::nullopt;
    char32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = body[i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  };
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    // A backslash as the last character has nothing to escape, so the text is refused.
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<char32_t> unit = hex4(i + 1);
        if (!unit) return std::nullopt;
        // i stood on the 'u' and now stands on the last hex digit; the loop's own increment moves
        // past it.
        i += 4;
        char32_t code = *unit;
        if (code >= 0xD800 && code <= 0xDBFF && i + 2 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
          std::optional<char32_t> low = hex4(i + 3);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            // Skips the backslash, the 'u' and the four digits of the second escape.
            i += 6;
          }
        }
        text::append_utf8(out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The log's winner for one field of a task seed, or the seed's canonical
// value when the log has no set_field op for it.
//
// A text value is decoded here from its JSON text, and the field is matched
// as a JSON text: SQLite's json_extract cuts a text at an escaped U+0000, so
// a seed renamed to "a\u0000b" would seem to contradict its own log. Other
// values (numbers) keep SQLite's text form of them.
Result<std::string> expected_seed_value(db::Connection& conn, std::string_view prefix,
                                        std::string_view label, const SeedColumn& seed,
                                        std::string_view field) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare(fmt::format(
                "SELECT json_type(payload, '$.value'), payload -> '$.value', "
                "json_extract(payload, '$.value') FROM {}oplog WHERE entity = "
                "'board_column' AND entity_id = ?1 AND kind = 'set_field' AND "
                "(payload -> '$.field') = json_quote(?2) ORDER BY hlc DESC LIMIT 1",
                prefix)));
  QV_TRY(stmt.bind_all(seed.id, field));
  QV_ASSIGN(bool has_op, stmt.step());
  // The query takes the op with the greatest hlc. Without one the seed must still hold its
  // built-in value. Any field but "title" falls through to the position here, so callers may pass
  // only these two names.
  if (!has_op) return std::string(field == "title" ? seed.title : seed.position);
  // json_extract gives SQL NULL both for a JSON null and for a payload without a value; either is
  // refused. This must come before the type test below, which would otherwise hand a null on as a
  // text.
  if (stmt.column_is_null(2)) {
    return fail(fmt::format(
        "看板列语义审计({}):内置列「{}」的 {} 赢家是 null——协议不接受(排序键永不清、标题不可为空),"
        "整体回滚",
        label, seed.id, field));
  }
  // A number is compared in its text form: a winner of 5 is expected to be stored as "5".
  if (stmt.column_text(0) != "text") return stmt.column_text(2);
  std::optional<std::string> text = json_string_text(stmt.column_text(1));
  // SQLite rendered a string node of a payload it parsed: always a literal.
  if (!text) raise_bug("看板列语义审计:SQLite 给出的 JSON 字符串解不开(必是 bug)");
  return *std::move(text);
}

Status audit_task_seed_field(db::Connection& conn, std::string_view prefix,
                             std::string_view label, const SeedColumn& seed,
                             std::string_view field) {
  QV_ASSIGN(std::string expected, expected_seed_value(conn, prefix, label, seed, field));
  // The field is one of the two fixed names of the caller.
  QV_ASSIGN(db::Statement stmt, conn.prepare(fmt::format(
                                    "SELECT {} FROM {}board_column WHERE id = ?1", field, prefix)));
  QV_TRY(stmt.bind(1, seed.id));
  QV_ASSIGN(bool has_row, stmt.step());
  std::optional<std::string> stored;
  // A missing row and a null column both leave `stored` empty, which never matches and is shown as
  // None.
  if (has_row) stored = stmt.column_optional_text(0);
  if (stored && *stored == expected) return {};
  // The stored value is shown in its debug form, so that it stays distinguishable from the None of
  // an absent one.
  const std::string shown = stored ? "Some(" + text::debug_str(*stored) + ")" : "None";
  return fail(fmt::format(
      "看板列语义审计({}):内置列「{}」的 {} 是 {},按自身日志应为「{}」(状态与日志矛盾),整体回滚",
      label, seed.id, field, shown, expected));
}

}  // namespace

Status audit_seed_columns(db::Connection& conn) {
  // QV_TRY returns from the whole function, so the first bad seed ends the audit.
  for (const SeedColumn& seed : SEED_COLUMNS) QV_TRY(audit_one_seed(conn, seed));
  return {};
}

Status audit_tombstone_apply_empty(db::Connection& conn) {
  QV_ASSIGN(int64_t left, count(conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"));
  // A single leftover row is enough to refuse.
  if (left >= 1) {
    return fail(fmt::format(
        "墓碑授权表残留 {} 行(常态恒空)——有路径绕过了 trg_board_column_tombstone_consume,整体拒;"
        "⛔ 别直接删了事,先查那条路径",
        left));
  }
  return {};
}

Status audit_board_column_semantics(db::Connection& conn, std::string_view schema_prefix,
                                    std::string_view label) {
  // Has to run before any statement is built, as the prefix goes into each of them unquoted.
  require_schema_prefix(schema_prefix);
  const std::string_view p = schema_prefix;

  // The field name is matched as a JSON text, so that "title\u0000x", which
  // json_extract would cut to "title", counts as the stranger it is.
  const CountCheck before_fields[] = {
      {fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'board_column' AND ( "
                   "COALESCE(kind, '') NOT IN ('create', 'set_field', 'tombstone') OR "
                   "(COALESCE(kind, '') = 'set_field' AND "
                   "COALESCE(payload -> '$.field', '') NOT IN ('\"title\"', '\"position\"')))",
                   p),
       "看板列语义审计({}):{} 条 board_column op 词汇非法(只认 create/set_field/tombstone,且 "
       "set_field 只改 title|position),整体回滚"},
      {fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'board_column' AND entity_id IN {}",
                   p, id_set_sql(system_seed_ids())),
       "看板列语义审计({}):{} 条 op 打在系统列(灵感两列)身上——它们不可改名、不可删、不可改 "
       "kind(不变量 2),整体回滚"},
      {fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'board_column' AND kind = "
                   "'create' AND entity_id IN {}",
                   p, seed_ids_sql()),
       "看板列语义审计({}):{} 条内置列的 create op——六个种子是 schema 提供的,永无 "
       "create(§7.1a),整体回滚"},
      {fmt::format("SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM {0}oplog WHERE entity = "
                   "'board_column' AND kind = 'create') o WHERE NOT EXISTS (SELECT 1 FROM "
                   "{0}board_column c WHERE c.id = o.entity_id)",
                   p),
       "看板列语义审计({}):{} 个有 create op 的列没有行——列行永不物理删除(不变量 5),整体回滚"},
  };
  // Run in array order, and the first non-zero count decides the message. The COALESCE calls in
  // the first query matter: NULL NOT IN (...) is NULL, so without them an op with no kind or no
  // field name would slip through uncounted.
  for (const CountCheck& check : before_fields) {
    QV_ASSIGN(int64_t found, count(conn, check.sql));
    // The message is picked at run time, so fmt cannot check it at compile time. Each one must
    // take exactly two values, the label and then the count.
    if (found >= 1) return fail(fmt::format(fmt::runtime(check.message), label, found));
  }

  // Title and position are counted one after the other, so a failure names the field that
  // disagrees.
  for (const char* field : {"title", "position"}) {
    QV_ASSIGN(int64_t mismatched, sync::boot::count_field_mismatches(
                                      conn, p, "board_column", "board_column", field, field));
    if (mismatched >= 1) {
      return fail(fmt::format(
          "看板列语义审计({}):{} 个用户列的 {} 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚",
          label, mismatched, field));
    }
  }

  for (const SeedColumn& seed : SEED_COLUMNS) {
    // System columns can be skipped, because the second count above has already refused every op
    // aimed at them. The remaining seeds have no create op to start from, which is why their
    // expected value falls back to the built-in one.
    if (seed.system) continue;
    for (const char* field : {"title", "position"}) {
      QV_TRY(audit_task_seed_field(conn, p, label, seed, field));
    }
  }

  // The mark must equal the smallest tombstone HLC of that column: with tombstones at h1 < h2,
  // only h1 passes, whichever op arrived first. IS is used because MIN over no rows is NULL: a
  // marked column with no tombstone op then compares as false and is counted, where = would yield
  // NULL and leave it out.
  QV_ASSIGN(int64_t off_marks,
            count(conn, fmt::format(
                            "SELECT COUNT(*) FROM {0}board_column c WHERE c.tombstoned_at IS NOT "
                            "NULL AND NOT (c.tombstoned_at IS (SELECT MIN(o.hlc) FROM {0}oplog o "
                            "WHERE o.entity = 'board_column' AND o.kind = 'tombstone' AND "
                            "o.entity_id = c.id))",
                            p)));
  if (off_marks >= 1) {
    return fail(fmt::format(
        "看板列语义审计({}):{} 个列的墓碑标记 ≠ 自身日志里最小的那枚tombstone HLC(确定性 min "
        "被破坏,两端会分叉),整体回滚",
        label, off_marks));
  }
  return {};
}

}  // namespace quorvel::board
