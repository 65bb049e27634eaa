#include "nodes/pg_sessions.h"

#include "nodes/pg_transient.h"

namespace quorvel::relay::nodes::pg {

using store::pg::Connection;
using store::pg::int8;
using store::pg::Rows;
using store::pg::text;
using store::pg::Transaction;

Result<bool> admit_session(Connection& conn, const std::string& device, Millis window,
                           uint32_t limit) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  // A device without recent sessions has no row to lock, so the count and
  // the insert go under an advisory lock of the device instead: two nodes
  // admitting one device at once count one after the other. A hash shared
  // by two devices only makes them wait for each other.
  QV_TRY(conn.exec("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))",
                   {int8(kSessionLockKey), text(device)}));
  QV_ASSIGN(Rows counted, conn.exec("SELECT count(*) FROM relay_session_starts WHERE device = $1 "
                                    "AND at > clock_timestamp() - $2 * interval '1 millisecond'",
                                    {text(device), millis(window)}));
  QV_ASSIGN(int64_t recent, counted.int_at(0, 0));
  const bool admitted = recent < static_cast<int64_t>(limit);
  if (admitted) {
    QV_TRY(conn.exec("INSERT INTO relay_session_starts (device, at) VALUES ($1, clock_timestamp())",
                     {text(device)}));
  }
  QV_TRY(
      conn.exec("DELETE FROM relay_session_starts WHERE device = $1 "
                "AND at <= clock_timestamp() - $2 * interval '1 millisecond'",
                {text(device), millis(window)}));
  QV_TRY(tx.commit());
  return admitted;
}

}  // namespace quorvel::relay::nodes::pg
