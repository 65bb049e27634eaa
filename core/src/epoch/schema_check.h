// What compaction proves about the schema before and after it rebuilds the
// op log: the database is at the current version, and the op log's stored
// schema, compared without regard to white space and identifier quotes.
// Read-only; runs inside the caller's transaction.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::epoch {

// Refuses a database at any other version than this program's: compaction
// never runs beside a migration.
Status ensure_current_schema(db::Connection& conn);

struct SchemaRow {
  std::string type;
  std::string name;
  std::string sql;  // white-space runs as one space, no double quotes
  bool operator==(const SchemaRow&) const = default;
};

// The op log's table, indexes and triggers with SQL text, by type and name.
Result<std::vector<SchemaRow>> oplog_schema_normalized(db::Connection& conn);

// The normal form of one statement text.
std::string normalize_sql(std::string_view sql);

}  // namespace quorvel::epoch
