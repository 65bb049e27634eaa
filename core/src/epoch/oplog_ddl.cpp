/*
 * Builds the op log's table statement at compile time from a placeholder head and the migration's
 * own text, so the two share one source.
 */
#include "epoch/oplog_ddl.h"

#include "db/migrations/join_text.h"
#include "db/migrations/oplog_table_sql.h"

namespace quorvel::epoch {

namespace {
constexpr std::string_view kCreateTableWithPlaceholder = "CREATE TABLE {name}";
}  // namespace

constinit const std::string_view OPLOG_TABLE_DDL =
    db::migration_sql::join_text<kCreateTableWithPlaceholder,
                                 db::migration_sql::OPLOG_TABLE_AFTER_NAME>;

}  // namespace quorvel::epoch
