// The PostgreSQL backend: the store contract on a fresh database of the
// binary's own test cluster per test, and what only several connections to
// one database can show: two relay processes opening, registering,
// removing admins and storing mail at the same moment.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "store/pg_connection.h"
#include "store/pg_schema.h"
#include "store_contract.h"
#include "support/at_once.h"
#include "support/pg_cluster.h"

namespace quorvel::relay::store_test {
namespace {

using testing::at_once;
using testing::pg_cluster;

// Returns the open store together with a function that opens the same database again. That
// function holds its own copy of the connection string, since it outlives this call.
OpenedStore open_fresh_database() {
  std::string conninfo = pg_cluster().create_database();
  return {must(store::open_postgres_store(conninfo)),
          [conninfo] { return store::open_postgres_store(conninfo); },
          {}};
}

// Runs the whole shared contract against PostgreSQL. The parameter carries the opening function
// and not an open store, so a database is made only when a test calls it.
INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         ::testing::Values(Backend{"Database", open_fresh_database}), backend_name);

// One integer a query returns, read on a connection of the test's own.
int64_t query_int(const std::string& conninfo, const char* sql) {
  // A connection separate from the stores under test sees only what they have committed.
  auto conn = must(store::pg::Connection::open(conninfo));
  auto rows = must(conn.exec(sql));
  return must(rows.int_at(0, 0));
}

void run_sql(const std::string& conninfo, const char* sql) {
  auto conn = must(store::pg::Connection::open(conninfo));
  must(conn.exec_script(sql));
}

TEST(PgStoreOpen, TwoProcessesOpeningAnEmptyDatabaseAtOnceBothSucceedWithOneSchema) {
  // Several rounds: one round may not overlap the two opens at all.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string conninfo = pg_cluster().create_database();
    // Empty until the threads fill them; they are read only after at_once() has returned.
    std::optional<Result<store::Store>> a, b;
    at_once([&] { a = store::open_postgres_store(conninfo); },
            [&] { b = store::open_postgres_store(conninfo); });
    ASSERT_TRUE(a->ok()) << a->error().message;
    ASSERT_TRUE(b->ok()) << b->error().message;
    // Two openers that each believed the database empty could both record a version, which would
    // leave two rows here.
    EXPECT_EQ(query_int(conninfo, "SELECT count(*) FROM relay_schema"), 1);
    EXPECT_EQ(query_int(conninfo, "SELECT version FROM relay_schema"), store::pg::kSchemaVersion);

    // Both see and use the same tables.
    ASSERT_EQ(must(a->value().create_account(device_row("acct", "d1"))), Outcome::Ok);
    EXPECT_EQ(must(b->value().roster("acct")).devices.size(), 1u);
  }
}

TEST(PgStoreOpen, RefusesANewerSchemaVersionAndLeavesTheDatabaseAsItWas) {
  const std::string conninfo = pg_cluster().create_database();
  {
    Store store = must(store::open_postgres_store(conninfo));
    // Gives the database some data, so that the count at the end can show that the refused opening
    // left it alone.
    ASSERT_EQ(must(store.create_account(device_row("acct", "d1"))), Outcome::Ok);
  }
  // One past whatever this relay writes, so the case outlives the next
  // schema step.
  const int64_t newer = store::pg::kSchemaVersion + 1;
  {
    auto conn = must(store::pg::Connection::open(conninfo));
    must(conn.exec("UPDATE relay_schema SET version = $1", {store::pg::int8(newer)}));
  }

  Result<Store> opened = store::open_postgres_store(conninfo);
  ASSERT_FALSE(opened.ok());
  // The message must name both versions in this order. If the relay wrote version 2, the text
  // looked for would be "schema version 3, newer than version 2".
  EXPECT_NE(opened.error().message.find("schema version " + std::to_string(newer) +
                                        ", newer than version " +
                                        std::to_string(store::pg::kSchemaVersion)),
            std::string::npos)
      << opened.error().message;
  // The version must still be the newer one: an opening that wrote its own number before refusing
  // would have lowered it.
  EXPECT_EQ(query_int(conninfo, "SELECT version FROM relay_schema"), newer);
  EXPECT_EQ(query_int(conninfo, "SELECT count(*) FROM accounts"), 1);
}

TEST(PgStoreOpen, RefusesADatabaseOfAnotherProgramAndLeavesItAsItWas) {
  const std::string conninfo = pg_cluster().create_database();
  {
    auto conn = must(store::pg::Connection::open(conninfo));
    // The table bears the name of one of the relay's own but has other columns, and no
    // relay_schema stands beside it. The name alone must not make the database pass for a relay's.
    must(conn.exec("CREATE TABLE accounts (name text)"));
  }
  Result<Store> opened = store::open_postgres_store(conninfo);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("tables of another program"), std::string::npos)
      << opened.error().message;
  // Only the table made above may exist, so an opening that created some tables before it noticed
  // the foreign one would fail here.
  EXPECT_EQ(query_int(conninfo, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 1)
      << "nothing of the relay's was made";
}

TEST(PgStoreOpen, ConnectionFailuresCarryPostgresMessage) {
  struct Case {
    const char* says;
    std::string conninfo;
    const char* message_part;
  };
  // The failures arise at different stages: the server rejects the database or the role, while the
  // last string is rejected by libpq before any connection is tried. All must reach the caller as
  // an error with the cause in it.
  const Case cases[] = {
      {"a database that does not exist", pg_cluster().conninfo("no_such_database"),
       "database \"no_such_database\" does not exist"},
      {"a role that does not exist",
       "host=" + pg_cluster().dir() + " user=no_such_role dbname=postgres",
       "role \"no_such_role\" does not exist"},
      {"a connection string libpq cannot read", "nonsense", "missing \"=\" after \"nonsense\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Result<Store> opened = store::open_postgres_store(c.conninfo);
    ASSERT_FALSE(opened.ok());
    // The message must both say that PostgreSQL is concerned and carry the cause as libpq or the
    // server worded it.
    EXPECT_NE(opened.error().message.find("PostgreSQL"), std::string::npos)
        << opened.error().message;
    EXPECT_NE(opened.error().message.find(c.message_part), std::string::npos)
        << opened.error().message;
  }
}

TEST(PgStoreConnection, AStoreWhoseConnectionTheServerDroppedReconnectsOnTheNextCall) {
  const std::string conninfo = pg_cluster().create_database();
  Store store = must(store::open_postgres_store(conninfo));
  ASSERT_EQ(must(store.create_account(device_row("acct", "d1"))), Outcome::Ok);
  // Ends every other session on this database, which here is the store's. The condition on
  // pg_backend_pid() spares the session that runs the query.
  run_sql(conninfo,
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
          "WHERE datname = current_database() AND pid <> pg_backend_pid()");

  // This call may fail or succeed, and the test accepts both; a failure must only be reported as
  // one of PostgreSQL. What counts is that the following call works without the store being opened
  // again.
  Result<store::Roster> noticed = store.roster("acct");
  if (!noticed.ok()) {
    EXPECT_NE(noticed.error().message.find("PostgreSQL"), std::string::npos)
        << noticed.error().message;
  }
  EXPECT_EQ(must(store.roster("acct")).devices.size(), 1u) << "the call after it works again";
}

// A setting kept for the session holds again on the session a reconnection
// opens: the server forgot it with the old one.
TEST(PgStoreConnection, KeptSessionSettingsHoldAgainAfterAReconnection) {
  const std::string conninfo = pg_cluster().create_database();
  auto conn = must(store::pg::Connection::open(conninfo));
  // The value differs from the server's default of 0, so seeing it after the reconnection proves
  // that it was set anew. A bare number is taken as milliseconds, hence "4321ms" below.
  must(conn.keep_for_session("SET idle_in_transaction_session_timeout = 4321"));
  // Asks the server for the value in force in the current session, so nothing remembered on the
  // client's side can answer instead.
  auto shown = [&] { return must(must(conn.exec("SHOW idle_in_transaction_session_timeout")).text_at(0, 0)); };
  ASSERT_EQ(shown(), "4321ms");
  run_sql(conninfo,
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
          "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // At this level the failing call is not retried: it returns the error, and the caller asks for
  // the new session with reset_if_broken(). The store in the test above recovers without such a
  // step.
  EXPECT_FALSE(conn.exec("SELECT 1").ok()) << "the dropped session is noticed";
  conn.reset_if_broken();
  EXPECT_EQ(shown(), "4321ms");
}

// --- two processes on one account ----------------------------------------------

TEST(PgStoreRace, TwoStoresRegisteringIntoOneAccountNeverPassTheSeatLimit) {
  constexpr uint32_t kSeats = 5;
  // Twenty attempts compete for the four seats that the first device leaves free, so both stores
  // go on asking after the account is full.
  constexpr int kAttemptsEach = 10;
  const std::string conninfo = pg_cluster().create_database();
  Store a = must(store::open_postgres_store(conninfo));
  Store b = must(store::open_postgres_store(conninfo));
  ASSERT_EQ(must(a.create_account(device_row("acct", "first"))), Outcome::Ok);

  // Each thread writes to vectors of its own, so no lock is needed, and the results are checked
  // only once both threads are done. The prefixes keep the names apart, a0 to a9 and b0 to b9, so
  // no attempt can fail as a duplicate.
  auto attempts = [&](Store& store, const std::string& prefix, std::vector<Outcome>& outcomes,
                      std::vector<std::string>& errors) {
    for (int i = 0; i < kAttemptsEach; ++i) {
      // Both threads pass the same limit, and the check against it and the insertion must act as
      // one step. Two stores that both counted four devices would otherwise both add a fifth.
      auto change = store.register_device(device_row("acct", prefix + std::to_string(i)), "first", kSeats);
      if (change.ok()) {
        outcomes.push_back(change.value().outcome);
      } else {
        errors.push_back(change.error().message);
      }
    }
  };
  std::vector<Outcome> outcomes_a, outcomes_b;
  std::vector<std::string> errors_a, errors_b;
  at_once([&] { attempts(a, "a", outcomes_a, errors_a); },
          [&] { attempts(b, "b", outcomes_b, errors_b); });
  EXPECT_TRUE(errors_a.empty() && errors_b.empty())
      << (errors_a.empty() ? errors_b.front() : errors_a.front());

  int ok = 0, full = 0;
  for (const auto* outcomes : {&outcomes_a, &outcomes_b}) {
    for (Outcome outcome : *outcomes) {
      ok += outcome == Outcome::Ok;
      full += outcome == Outcome::SeatLimit;
    }
  }
  EXPECT_EQ(ok, static_cast<int>(kSeats) - 1) << "the first device holds a seat";
  // With 5 seats, 4 attempts succeed and 20 - 4 = 16 meet the limit. Any other outcome among them
  // would make this count fall short.
  EXPECT_EQ(full, 2 * kAttemptsEach - ok);
  store::Roster roster = must(a.roster("acct"));
  EXPECT_EQ(roster.devices.size(), kSeats);
  // Creating the account gives revision 1 and the four registrations bring it to 5. Refused
  // attempts must not raise it.
  EXPECT_EQ(roster.revision, kSeats) << "one revision per registration that went through";
}

TEST(PgStoreRace, TwoStoresTakingAwayTheLastTwoAdminsAtOnceLeaveOne) {
  const std::string conninfo = pg_cluster().create_database();
  Store a = must(store::open_postgres_store(conninfo));
  Store b = must(store::open_postgres_store(conninfo));
  // An account can lose an admin by removal of the device or by loss of the right, and both must
  // keep the last one.
  const DeviceAction actions[] = {DeviceAction::Remove, DeviceAction::RevokeAdmin};
  // Several accounts per action: one pair of calls may not overlap at all.
  int account_number = 0;
  for (DeviceAction action : actions) {
    for (int round = 0; round < 8; ++round) {
      const std::string account = "acct" + std::to_string(++account_number);
      SCOPED_TRACE(std::string(sync_proto::device_action_name(action)) + " in " + account);
      const std::string x = account + "-x", y = account + "-y";
      ASSERT_EQ(must(a.create_account(device_row(account, x))), Outcome::Ok);
      ASSERT_EQ(must(a.register_device(device_row(account, y), x, 10)).outcome, Outcome::Ok);
      // Both devices are admins from here on, so either call below would be allowed if it came
      // alone. Only together would they leave the account without one.
      ASSERT_EQ(must(a.admin_device(account, x, y, DeviceAction::GrantAdmin, 2000)).outcome,
                Outcome::Ok);

      std::optional<Result<store::RosterChange>> by_a, by_b;
      // Each admin acts on itself, so neither takes the other's right.
      at_once([&] { by_a = a.admin_device(account, x, x, action, 3000); },
              [&] { by_b = b.admin_device(account, y, y, action, 3000); });
      ASSERT_TRUE(by_a->ok()) << by_a->error().message;
      ASSERT_TRUE(by_b->ok()) << by_b->error().message;
      std::vector<Outcome> outcomes{by_a->value().outcome, by_b->value().outcome};
      // Which store wins varies from round to round, so the outcomes are put in a fixed order
      // first. The comparison below relies on Ok having a lower enum value than LastAdmin.
      std::sort(outcomes.begin(), outcomes.end(),
                [](Outcome l, Outcome r) { return static_cast<int>(l) < static_cast<int>(r); });
      EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::Ok, Outcome::LastAdmin}));

      int admins = 0;
      // Read back from the roster, since the outcomes alone would not show a change that was
      // reported as refused but made all the same.
      for (const RosterEntry& entry : must(b.roster(account)).devices) admins += entry.admin;
      EXPECT_EQ(admins, 1);
    }
  }
}

// --- two processes on one mailbox ------------------------------------------------

TEST(PgStoreRace, TwoStoresFillingOneMailboxAtOnceStopExactlyAtTheQuota) {
  // Room for 1000 / 100 = 10 messages, while the two writers offer twenty. Either could fill the
  // mailbox alone, so they compete up to the last place.
  constexpr uint64_t kQuota = 1000;
  constexpr size_t kBlob = 100;
  constexpr int kPutsEach = 10;
  const std::string conninfo = pg_cluster().create_database();
  Store a = must(store::open_postgres_store(conninfo));
  Store b = must(store::open_postgres_store(conninfo));
  // Only the put that takes the last room can go wrong, once a round:
  // several rounds, each on mailboxes of its own.
  for (int round = 0; round < 8; ++round) {
    const std::string shared = "shared" + std::to_string(round);
    const std::string own_a = "own-a" + std::to_string(round);
    const std::string own_b = "own-b" + std::to_string(round);
    SCOPED_TRACE(shared);
    // Each message goes to the shared mailbox and to a mailbox of its
    // writer's own, so the two writers lock overlapping sets of rows.
    auto puts = [&](Store& store, const std::string& own, std::vector<std::string>& errors) {
      // The quota binds in the shared mailbox alone: ten messages of 100 bytes just fit into the
      // writer's own, so a refusal can only stem from the other writer's share.
      const std::vector<std::string> recipients{own, shared};
      const std::vector<uint8_t> blob(kBlob, 0x42);
      for (int i = 0; i < kPutsEach; ++i) {
        // Named (not "*"), so that each message is all or none.
        auto put = store.put_mail(recipients, "sender", shared, blob, 1000 + i, kQuota);
        // A put turned away for lack of room is not an error and is not recorded here. What is
        // collected are failed calls, such as a deadlock between the two writers would cause.
        if (!put.ok()) errors.push_back(put.error().message);
      }
    };
    std::vector<std::string> errors_a, errors_b;
    at_once([&] { puts(a, own_a, errors_a); }, [&] { puts(b, own_b, errors_b); });
    ASSERT_TRUE(errors_a.empty() && errors_b.empty())
        << (errors_a.empty() ? errors_b.front() : errors_a.front());

    const auto in_shared = must(a.mail_after(shared, 0, 1000, SIZE_MAX));
    EXPECT_EQ(in_shared.size(), kQuota / kBlob) << "exactly full, never over";
    // All or none: a message refused for the shared mailbox is not in the
    // writer's own either.
    const auto in_a = must(a.mail_after(own_a, 0, 1000, SIZE_MAX));
    const auto in_b = must(a.mail_after(own_b, 0, 1000, SIZE_MAX));
    // If writer a got 6 messages in and b got 4, their own mailboxes hold 6 and 4, which makes the
    // 10 of the shared one. A larger sum would mean that a refused message was kept in one place.
    EXPECT_EQ(in_a.size() + in_b.size(), in_shared.size());
    // Ids must rise strictly even though two stores wrote them in turn, so a reader that continues
    // after the last id it saw has a definite order to go by.
    for (size_t i = 1; i < in_shared.size(); ++i) EXPECT_LT(in_shared[i - 1].id, in_shared[i].id);
  }
  // The maximum over all rounds is enough: every shared mailbox ended full and no mailbox of a
  // writer's own can pass 1000 bytes, so a count that ran too high anywhere would show.
  EXPECT_EQ(query_int(conninfo, "SELECT max(bytes) FROM mailbox_bytes"),
            static_cast<int64_t>(kQuota))
      << "the kept byte counts agree";
}

}  // namespace
}  // namespace quorvel::relay::store_test
