/*
 * Holds the transaction start and the value conversions that the queries on the nodes' tables
 * share.
 */
#include "nodes/pg_transient.h"

namespace quorvel::relay::nodes::pg {

using store::pg::Connection;
using store::pg::Param;
using store::pg::Rows;
using store::pg::Transaction;

Result<Transaction> begin_transient(Connection& conn) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  // SET LOCAL works only inside a transaction, so it has to follow BEGIN.
  QV_TRY(conn.exec("SET LOCAL synchronous_commit = off"));
  return tx;
}

// 2^64 - 1 is stored as -1 and uint64_at turns it back. Equality in SQL survives this; ordering
// does not.
Param uint64_bits(uint64_t value) { return store::pg::int8(static_cast<int64_t>(value)); }

Result<uint64_t> uint64_at(const Rows& rows, int row, int col) {
  QV_ASSIGN(int64_t bits, rows.int_at(row, col));
  return static_cast<uint64_t>(bits);
}

Param millis(Millis duration) { return store::pg::int8(duration.count()); }

Result<std::vector<int64_t>> int64s_in(const Rows& rows, int col) {
  std::vector<int64_t> values;
  values.reserve(static_cast<size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) {
    QV_ASSIGN(int64_t value, rows.int_at(i, col));
    values.push_back(value);
  }
  return values;
}

Param channel_prefix() { return store::pg::text(kChannelPrefix); }

}  // namespace quorvel::relay::nodes::pg
