// The relay program on PostgreSQL (--pg): two processes on one database of
// the binary's own test cluster serve one account, and the database
// options' refusals at start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_steps.h"
#include "store/pg_connection.h"
#include "support/pg_cluster.h"
#include "support/relay_process.h"

namespace quorvel::relay::testing {
namespace {

int64_t query_int(const std::string& conninfo, const char* sql) {
  auto conn = store::pg::Connection::open(conninfo);
  if (!conn.ok()) throw std::runtime_error(conn.error().message);
  auto rows = conn.value().exec(sql);
  if (!rows.ok()) throw std::runtime_error(rows.error().message);
  auto value = rows.value().int_at(0, 0);
  if (!value.ok()) throw std::runtime_error(value.error().message);
  return value.value();
}

TEST(RelayOnPostgres, AnAccountCreatedThroughOneRelayProcessSignsInThroughAnother) {
  const std::string conninfo = pg_cluster().create_database();
  RelayOptions options;
  options.database_args = {"--pg", conninfo};
  auto first = RelayProcess::start(options);
  ASSERT_TRUE(first);
  auto second = RelayProcess::start(options);
  ASSERT_TRUE(second);

  Online created = create_account(first->url());
  ASSERT_TRUE(created.client);
  Online again = sign_in(second->url(), created.device);
  ASSERT_TRUE(again.client);
  ASSERT_TRUE(again.roster);
  ASSERT_EQ(again.roster->devices.size(), 1u);
  EXPECT_EQ(again.roster->devices[0].device, created.device.device);
  EXPECT_TRUE(again.roster->devices[0].admin);
  EXPECT_EQ(query_int(conninfo, "SELECT count(*) FROM accounts"), 1);

  // Gone first, so that the stops need not wait for their closing
  // handshakes.
  created.client.reset();
  again.client.reset();
  EXPECT_EQ(first->stop(), 0);
  EXPECT_EQ(second->stop(), 0);
}

TEST(RelayOnPostgres, RefusesAStartWithoutExactlyOneDatabaseOrWithOneItCannotOpen) {
  TempDir dir;
  const std::string conninfo = pg_cluster().conninfo("postgres");
  // A password given to a server that does not exist must not be echoed.
  const std::string unreachable = "host=" + dir.path() + " dbname=relay password=sekrit";
  struct Case {
    const char* says;
    std::vector<std::string> args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"both --db and --pg",
       {"--listen", "127.0.0.1:0", "--db", dir.file("relay.db"), "--pg", conninfo},
       2,
       "Exactly one of the options --db FILE and --pg CONNINFO"},
      {"--pg twice", {"--listen", "127.0.0.1:0", "--pg", conninfo, "--pg", conninfo}, 2, "twice"},
      {"a server that is not there",
       {"--listen", "127.0.0.1:0", "--pg", unreachable},
       1,
       "The PostgreSQL database could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult run = run_relay(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("sekrit"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
