// The six board columns that every space has from the moment its
// board_column table exists: the single description of their rows, the
// predicates over their ids and the SQL id lists that other modules splice
// into statements. Migration 36 inserts the same literal values; the board
// audit compares stored rows with this table field by field.
//
// Pure data and functions; safe from any thread. column_kind uses the
// caller's connection and opens no transaction.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::board {

struct SeedColumn {
  std::string_view id;
  std::string_view title;
  std::string_view kind;  // "idea" or "task"
  bool system;            // owned by the schema: never renamed, reordered or deleted
  std::string_view position;
  std::string_view created_at;  // one fixed time, identical on every device
};

// In board order. Persisted and compared with stored rows on every device:
// never change a value.
inline constexpr std::array<SeedColumn, 6> SEED_COLUMNS = {{
    {"inbox", "未归类", "idea", true, "a0", "2026-08-24T00:00:00.000Z"},
    {"filed", "已归类", "idea", true, "a1", "2026-08-24T00:00:00.000Z"},
    {"todo", "待办", "task", false, "a2", "2026-08-24T00:00:00.000Z"},
    {"doing", "进行中", "task", false, "a3", "2026-08-24T00:00:00.000Z"},
    {"confirming", "待确认", "task", false, "a4", "2026-08-24T00:00:00.000Z"},
    {"done", "已完成", "task", false, "a5", "2026-08-24T00:00:00.000Z"},
}};

// True exactly for the six seed ids (byte for byte, case-sensitive).
bool is_seed_column(std::string_view id);

// True exactly for "inbox" and "filed".
bool is_system_seed_column(std::string_view id);

struct ColumnKind {
  std::string kind;
  bool deleted;  // tombstoned_at is set
};

// The kind of a column row and whether it is tombstoned; no value when the
// row does not exist. Database errors are returned unchanged.
Result<std::optional<ColumnKind>> column_kind(db::Connection& conn, std::string_view id);

// "('a', 'b')": each id in single quotes, joined by ", ", in parentheses.
// Only for the constant ids of SEED_COLUMNS: nothing is escaped.
std::string id_set_sql(std::span<const std::string_view> ids);

// "('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')".
std::string seed_ids_sql();

// "('todo', 'doing', 'confirming', 'done')": the seeds that are not system columns.
std::string task_seed_ids_sql();

}  // namespace quorvel::board
