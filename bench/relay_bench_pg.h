// PostgreSQL for the relay benchmarks: a database of its own for each
// benchmark run, in this process's throwaway cluster (the tests'
// relay::testing::pg_cluster(): started at the first call, stopped at
// exit), and the CPU time of the cluster's processes, so that a run on
// PostgreSQL says how busy the database was beside the relay.
//
// Unlike the tests' cluster, the benchmarks' one is durable: a commit waits
// for the disk, as SQLite's with synchronous=FULL does. pg_fsync_on() reads
// the setting in force, so that a figure reports it rather than hides it.
//
// Threading: the benchmark's thread.
#pragma once

#include <string>

#include "base/result.h"
#include "store/pg_connection.h"

namespace quorvel::bench_support {

// A new empty database of the cluster (started first when it is not yet):
// its connection string.
Result<std::string> fresh_pg_database();

// Whether the server that `conn` is connected to flushes its WAL to disk.
Result<bool> pg_fsync_on(relay::store::pg::Connection& conn);

// CPU time (user and system) used so far by every process of the cluster
// that pg_stat_activity lists (the backends of every connection and the
// WAL writer, checkpointer and other workers), except the backend of
// `conn` itself, which asks. A process that ends between two readings
// takes its time with it, so a difference is only meaningful while the
// relays keep their connections.
Result<double> pg_cpu_seconds(relay::store::pg::Connection& conn);

}  // namespace quorvel::bench_support
