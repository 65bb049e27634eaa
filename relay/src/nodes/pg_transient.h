// What every transaction on the nodes' tables shares: it is transient
// (synchronous commit off), it stores uint64 values in bigint columns, it
// measures durations by the server's clock, and each INSERT into the queue
// wakes the nodes of its rows itself.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

// BEGIN, with synchronous commit off for this transaction alone. Presence,
// slots and events are lost to a crash of the server at worst, which costs
// a reconnect or a "not_online"; the session keeps it on for mail.
Result<store::pg::Transaction> begin_transient(store::pg::Connection& conn);

// A uint64 (a connection, a ticket, a slot number) as the bigint of the
// same bits, and back.
store::pg::Param uint64_bits(uint64_t value);
Result<uint64_t> uint64_at(const store::pg::Rows& rows, int row, int col);

// A duration in whole milliseconds, for SQL of the form
// `clock_timestamp() - $n * interval '1 millisecond'`.
store::pg::Param millis(Millis duration);

// The bigints of column `col` of every row (ids, node ids).
Result<std::vector<int64_t>> int64s_in(const store::pg::Rows& rows, int col = 0);

// Every INSERT into relay_events ends `RETURNING pg_notify($n || node::text,
// '')` with this as `$n`, so that each row wakes its node when the
// transaction commits. PostgreSQL delivers notifications at commit and
// drops them on rollback, so a node is never woken for rows it cannot see,
// and it folds the notifications of one channel in one transaction into
// one. The payload stays empty; the rows are the message.
store::pg::Param channel_prefix();

}  // namespace quorvel::relay::nodes::pg
