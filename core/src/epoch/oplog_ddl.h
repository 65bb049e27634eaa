// The canonical table statement of the op log, as compaction uses it to
// rebuild the table under its final name. "{name}" stands where the table
// name goes; with it replaced by "oplog" the text is, byte for byte, the
// statement migration 37 executes, comments included, which is also what
// SQLite keeps in sqlite_master. No trailing semicolon.
#pragma once

#include <string_view>

namespace quorvel::epoch {

extern const std::string_view OPLOG_TABLE_DDL;

}  // namespace quorvel::epoch
