// A throwaway PostgreSQL cluster for one run of a test binary: initdb into
// a fresh temporary directory, a server listening on a Unix socket in that
// directory only (no TCP), and a stop with the directory removed at the
// end. Started once per binary, by the first test that asks for it, and
// stopped after the last by a GoogleTest environment, so its tests never
// touch a server they did not start.
//
// Run as root, initdb and the server run as the `postgres` system user
// (PostgreSQL refuses root); otherwise as the current user. The cluster's
// superuser is `postgres` either way, with trust over the socket.
//
// Not thread-safe: one test thread creates databases; stores on other
// threads only use the connection strings.
#pragma once

#include <memory>
#include <string>

#include "store/pg_connection.h"

namespace quorvel::relay::testing {

class PgCluster {
 public:
  // initdb and pg_ctl start -w; throws std::runtime_error with the tools'
  // output when either fails.
  // `durable`: the server flushes each commit to disk, as a deployment
  // does (for benchmarks); otherwise fsync is off, since nothing a test
  // checks depends on a power cut.
  static std::unique_ptr<PgCluster> start(bool durable = false);

  // Stops the server (fast) and removes the directory.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The connection string of `database` in this cluster.
  std::string conninfo(const std::string& database) const;
  // Creates a new empty database with a name of its own and returns its
  // connection string.
  std::string create_database();
  // pg_ctl stop -m fast; a second call does nothing.
  void stop();

  const std::string& dir() const { return dir_; }

 private:
  PgCluster() = default;

  std::string dir_;  // the socket lives here; the data in dir_/data
  bool as_postgres_ = false;
  bool running_ = false;
  int databases_ = 0;
  std::unique_ptr<store::pg::Connection> admin_;
};

// The cluster of this test binary, started at the first call; a start that
// fails throws std::runtime_error with the tools' output, which fails the
// test that asked.
PgCluster& pg_cluster();

// Makes the cluster that pg_cluster() starts a durable one; called before
// its first call (a benchmark binary does, so that commits cost what they
// cost in a deployment).
void make_pg_cluster_durable();

}  // namespace quorvel::relay::testing
