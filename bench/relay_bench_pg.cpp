#include "relay_bench_pg.h"

#include <sys/types.h>

#include <exception>

#include "relay_bench_setup.h"
#include "support/pg_cluster.h"

namespace quorvel::bench_support {

Result<std::string> fresh_pg_database() {
  // The cluster's tools report their failures by throwing; a benchmark
  // reports them as the reason it was skipped. Their text holds no password:
  // the cluster trusts its own socket.
  try {
    // Commits reach the disk, as the SQLite figures beside them do.
    relay::testing::make_pg_cluster_durable();
    return relay::testing::pg_cluster().create_database();
  } catch (const std::exception& e) {
    return fail(std::string("The PostgreSQL cluster of the benchmarks could not give a database: ") + e.what());
  }
}

Result<bool> pg_fsync_on(relay::store::pg::Connection& conn) {
  QV_ASSIGN(auto rows, conn.exec("SELECT current_setting('fsync') = 'on'"));
  if (rows.count() != 1) return fail("PostgreSQL did not report its fsync setting.");
  return rows.bool_at(0, 0);
}

Result<double> pg_cpu_seconds(relay::store::pg::Connection& conn) {
  QV_ASSIGN(auto rows, conn.exec("SELECT pid::int8 FROM pg_stat_activity WHERE pid <> pg_backend_pid()"));
  double seconds = 0;
  for (int row = 0; row < rows.count(); ++row) {
    QV_ASSIGN(int64_t pid, rows.int_at(row, 0));
    // A worker that has ended since the list was read used nothing more.
    if (auto used = process_cpu_seconds(static_cast<pid_t>(pid))) seconds += *used;
  }
  return seconds;
}

}  // namespace quorvel::bench_support
