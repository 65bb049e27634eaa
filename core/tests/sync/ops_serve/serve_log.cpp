/*
 * Writes op rows straight into the oplog table of a test space; add_run goes through add for each
 * seq, and the shared next_ms gives each new row a later time than the one before.
 */
#include "sync/ops_serve/serve_log.h"

#include "clock/ulid.h"
#include "support/remote_ops.h"

namespace quorvel::testing {

int64_t ServeLog::add(const std::string& origin, int64_t seq, std::string_view payload) {
  must(space.conn.execute(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "VALUES (?1, ?2, 'item', 'I1', 'set_field', ?3, ?4)",
      clock::new_ulid(), hlc_text(next_ms++, 0, origin), payload, seq));
  return must(space.conn.query_int("SELECT last_insert_rowid()")).value();
}

void ServeLog::add_run(const std::string& origin, int64_t first, int64_t last) {
  // SQLite refuses a nested BEGIN, so the caller must not have a transaction open here.
  must_exec(space.conn, "BEGIN");
  for (int64_t seq = first; seq <= last; ++seq) add(origin, seq);
  must_exec(space.conn, "COMMIT");
}

}  // namespace quorvel::testing
