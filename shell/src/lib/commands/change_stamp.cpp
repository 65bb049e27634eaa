#include "commands/change_stamp.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "commands/space_frame.h"

namespace quorvel::app_lib::stamp_cmd {

// Three parts, each cheap: the rows this connection has written since it
// was opened (every write of the space's commands and of its sync goes
// through it), the data version (moved by a commit of any other
// connection to the same file), and the clock's device and watermark,
// which tell a reopened or replaced database file apart from the old one
// even where the first two happen to start over at the same values.
Result<std::string> stamp_of(db::Connection& conn) {
  QV_ASSIGN(auto version, conn.query_int("PRAGMA data_version"));
  QV_ASSIGN(auto clock, conn.query_text(
                            "SELECT group_concat(key || '=' || value, ';') FROM "
                            "(SELECT key, value FROM sync_meta WHERE key IN ('device_id', 'last_hlc') "
                            "ORDER BY key)"));
  return fmt::format("{}:{}:{}", sqlite3_total_changes64(conn.raw()), version.value_or(0),
                     clock.value_or(""));
}

CommandResult change_stamp(App& app, const std::string& space_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(std::string stamp, stamp_of(conn));
    return dispatch::Json(std::move(stamp));
  });
}

}  // namespace quorvel::app_lib::stamp_cmd
