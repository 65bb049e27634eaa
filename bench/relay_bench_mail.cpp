// The Mail lane: device A sends 10,000 Mail messages of 1 KiB to device B
// while B is offline, each Acked once it is stored; then B connects and
// takes all 10,000 Delivers in order. Beside it the bare baseline, SQLite
// alone through its C API: 10,000 insert-and-commit transactions of a 1 KiB
// blob in a WAL database with synchronous=FULL (as the relay keeps its
// own), then the rows read back in order. Both databases live in the
// system's temporary directory, so they share the disk.
//
// store_msgs_per_s is the first half's rate (the Sends until the last Ack;
// the rows inserted), read_msgs_per_s the second's (B's Auth until the last
// Deliver; the rows read back), messages/s the rate over both; of_bare_*
// are the relay's shares of the baseline's rates. The relay commits each
// Mail alone, as SQLite does here, and also keeps its mailbox counts and
// deletes what it has delivered.
//
// The same on PostgreSQL, each in a database of its own in the benchmarks'
// throwaway cluster: BM_MailBarePostgres, 10,000 single-row INSERTs (each
// its own transaction, committed with synchronous_commit on, as the relay
// sets it for mail) through the client layer the relay uses, then the rows
// read back in order as one result; and BM_MailRelayPostgres, the relay on
// --pg. Their of_bare_* are shares of BM_MailBarePostgres's rates,
// of_sqlite_* the shares of BM_MailRelay's, and pg_fsync says whether the
// cluster flushed its commits to disk (the tests' cluster does not, see
// relay_bench_pg.h). Each run's label names its database. Run them
// together:
//   bench/quorvel_relay_bench --benchmark_filter=Mail --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_bench_baselines.h"
#include "relay_bench_pg.h"
#include "relay_bench_session.h"
#include "relay_bench_setup.h"
#include "relay_bench_transfer.h"
#include "relay_bench_ws.h"
#include "store/pg_connection.h"
#include "support/relay_process.h"

namespace {

using namespace quorvel;
using namespace quorvel::bench_support;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMailMessages = 10'000;
constexpr size_t kBlobBytes = 1024;
// The relay stores one Mail at a time per connection; the window only keeps
// the next ones waiting in its socket.
constexpr size_t kWindow = 64;
constexpr Millis kMailRunLimit{300'000};

// Where a benchmark keeps its mail, and the keys of the rates that its
// runs are reported against: the bare baseline's of the same database,
// and the relay's on SQLite.
struct MailDatabase {
  const char* label;
  bool postgres = false;
  const char* bare_store_key;
  const char* bare_read_key;
};

constexpr MailDatabase kSqlite{"sqlite", false, "mail/store", "mail/read"};
constexpr MailDatabase kPostgres{"postgres", true, "mail/pg/store", "mail/pg/read"};
constexpr const char* kSqliteRelayStoreKey = "mail/sqlite_relay/store";
constexpr const char* kSqliteRelayReadKey = "mail/sqlite_relay/read";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rates of a benchmark's runs, each half apart.
struct Halves {
  double store_seconds = 0;
  double read_seconds = 0;

  void report(benchmark::State& state) const {
    const double messages = static_cast<double>(state.iterations()) * static_cast<double>(kMailMessages);
    state.counters["messages"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["bytes"] = benchmark::Counter(messages * static_cast<double>(kBlobBytes),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
    if (store_seconds > 0) state.counters["store_msgs_per_s"] = messages / store_seconds;
    if (read_seconds > 0) state.counters["read_msgs_per_s"] = messages / read_seconds;
  }
};

// A file of one table in SQLite's own words, with the statements the runs
// step. The mail table is emptied between runs, outside the timing.
struct BareMailbox {
  relay::testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* select = nullptr;

  BareMailbox() = default;
  BareMailbox(const BareMailbox&) = delete;
  BareMailbox& operator=(const BareMailbox&) = delete;
  ~BareMailbox() {
    for (sqlite3_stmt* stmt : {begin, insert, commit, select}) sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  Status check(int rc, const char* step) const {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    return fail(std::string("SQLite failed to ") + step + ": " + sqlite3_errmsg(db));
  }

  Status open() {
    const std::string path = dir.file("bare.db");
    QV_TRY(check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                 "open the database"));
    QV_TRY(check(sqlite3_exec(db,
                              "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                              "CREATE TABLE mail (id INTEGER PRIMARY KEY, blob BLOB NOT NULL);",
                              nullptr, nullptr, nullptr),
                 "create the table"));
    QV_TRY(check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), "prepare BEGIN"));
    QV_TRY(check(sqlite3_prepare_v2(db, "INSERT INTO mail (blob) VALUES (?1)", -1, &insert, nullptr),
                 "prepare INSERT"));
    QV_TRY(check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), "prepare COMMIT"));
    QV_TRY(check(sqlite3_prepare_v2(db, "SELECT id, blob FROM mail ORDER BY id", -1, &select, nullptr),
                 "prepare SELECT"));
    return {};
  }

  Status step(sqlite3_stmt* stmt, const char* what) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return check(rc, what);
  }

  // One transaction per blob, each committed before the next begins.
  Status store_all() {
    for (uint64_t i = 0; i < kMailMessages; ++i) {
      const std::vector<uint8_t> blob = numbered_blob(i, kBlobBytes);
      QV_TRY(step(begin, "begin"));
      QV_TRY(check(sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC),
                   "bind the blob"));
      QV_TRY(step(insert, "insert"));
      QV_TRY(step(commit, "commit"));
    }
    return {};
  }

  // Every row in id order, each blob copied out as a reader keeps it.
  Status read_all() {
    uint64_t next = 0;
    for (;;) {
      const int rc = sqlite3_step(select);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        sqlite3_reset(select);
        return check(rc, "read the rows");
      }
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
      const std::vector<uint8_t> blob(data, data + sqlite3_column_bytes(select, 1));
      if (blob.size() != kBlobBytes || blob_number(blob) != next) {
        sqlite3_reset(select);
        return fail("A row came back changed or out of order.");
      }
      ++next;
    }
    sqlite3_reset(select);
    if (next != kMailMessages) return fail("Not every row came back.");
    return {};
  }

  Status empty() { return check(sqlite3_exec(db, "DELETE FROM mail", nullptr, nullptr, nullptr), "empty"); }
};

// The baseline's runs on an opened mailbox of either database: each run
// stores every blob, reads them all back and empties the table again
// outside the timing.
template <class Mailbox>
void run_bare(benchmark::State& state, Mailbox& box, const MailDatabase& where) {
  Halves halves;
  for (auto _ : state) {
    auto start = Clock::now();
    Status stored = box.store_all();
    const double store_seconds = seconds_since(start);
    start = Clock::now();
    Status read = stored ? box.read_all() : stored;
    const double read_seconds = seconds_since(start);
    state.PauseTiming();
    Status emptied = read ? box.empty() : read;
    state.ResumeTiming();
    if (!emptied) {
      state.SkipWithError(emptied.error().message.c_str());
      break;
    }
    halves.store_seconds += store_seconds;
    halves.read_seconds += read_seconds;
    record_baseline(where.bare_store_key, static_cast<double>(kMailMessages) / store_seconds);
    record_baseline(where.bare_read_key, static_cast<double>(kMailMessages) / read_seconds);
  }
  halves.report(state);
  state.SetLabel(where.label);
}

void BM_MailBareSqlite(benchmark::State& state) {
  BareMailbox box;
  if (auto opened = box.open(); !opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  run_bare(state, box, kSqlite);
}

// The same in PostgreSQL's words. Each INSERT is a transaction of its own:
// one round trip and one commit per blob, the least a stored Mail can
// cost there.
struct BarePgMailbox {
  std::optional<relay::store::pg::Connection> conn;
  bool fsync = false;

  Status open() {
    QV_ASSIGN(const std::string conninfo, fresh_pg_database());
    QV_ASSIGN(auto opened, relay::store::pg::Connection::open(conninfo));
    conn.emplace(std::move(opened));
    QV_TRY(conn->exec("SET synchronous_commit = on"));
    QV_TRY(conn->exec_script(
        "CREATE TABLE mail (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, blob bytea NOT NULL)"));
    QV_ASSIGN(fsync, pg_fsync_on(*conn));
    return {};
  }

  Status store_all() {
    for (uint64_t i = 0; i < kMailMessages; ++i) {
      const std::vector<uint8_t> blob = numbered_blob(i, kBlobBytes);
      QV_TRY(conn->exec("INSERT INTO mail (blob) VALUES ($1)", {relay::store::pg::bytea(blob)}));
    }
    return {};
  }

  Status read_all() {
    QV_ASSIGN(auto rows, conn->exec("SELECT id, blob FROM mail ORDER BY id"));
    if (rows.count() != static_cast<int>(kMailMessages)) return fail("Not every row came back.");
    for (int row = 0; row < rows.count(); ++row) {
      QV_ASSIGN(const std::vector<uint8_t> blob, rows.bytes_at(row, 1));
      if (blob.size() != kBlobBytes || blob_number(blob) != static_cast<uint64_t>(row)) {
        return fail("A row came back changed or out of order.");
      }
    }
    return {};
  }

  Status empty() {
    QV_TRY(conn->exec("DELETE FROM mail"));
    return {};
  }
};

void BM_MailBarePostgres(benchmark::State& state) {
  BarePgMailbox box;
  if (auto opened = box.open(); !opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  run_bare(state, box, kPostgres);
  state.counters["pg_fsync"] = box.fsync ? 1 : 0;
}

struct MailFixture {
  std::unique_ptr<relay::testing::RelayProcess> relay;
  bool pg_fsync = false;
  PairedAccount pair;
  std::unique_ptr<RelaySession> a;  // online for the whole benchmark; B comes and goes
};

Result<MailFixture> open_mail(WsLoop& loop, const MailDatabase& where) {
  MailFixture f;
  std::vector<std::string> database_args;
  if (where.postgres) {
    QV_ASSIGN(const std::string conninfo, fresh_pg_database());
    QV_ASSIGN(auto conn, relay::store::pg::Connection::open(conninfo));
    QV_ASSIGN(f.pg_fsync, pg_fsync_on(conn));
    database_args = {"--pg", conninfo};
  }
  QV_ASSIGN(f.relay, start_relay(bench_settings(), database_args));
  QV_ASSIGN(f.pair, register_paired_account(loop, f.relay->url()));
  QV_ASSIGN(f.a, authed_session(loop, f.relay->url(), f.pair.a));
  return f;
}

// A's 10,000 Mails until the last Ack.
Status store_half(WsLoop& loop, MailFixture& f) {
  Sender sender = make_sender(f.pair.b.device, sync_proto::Lane::Mail, kBlobBytes, kMailMessages, kWindow);
  set_handler(*f.a, [&](sync_proto::ServerMsg& msg) { take_answer(*f.a, sender, msg); });
  fill_window(*f.a, sender);
  const bool finished = loop.run_until([&] { return sender.done() || f.a->conn.ended(); }, kMailRunLimit);
  set_handler(*f.a, {});
  if (!sender.failure.empty()) return fail(sender.failure);
  if (!finished || sender.acked != kMailMessages) return fail("Not every Mail was acknowledged within the limit.");
  if (sender.busy != 0) return fail("The relay refused Mail as busy: B's mailbox is over its quota.");
  return {};
}

// B's session from its dial until the last Deliver; it stays open.
Result<std::unique_ptr<RelaySession>> read_half(WsLoop& loop, MailFixture& f) {
  QV_ASSIGN(auto b, authed_session(loop, f.relay->url(), f.pair.b));
  Receiver receiver = make_receiver(f.pair.a.device, kBlobBytes, kMailMessages, true);
  set_handler(*b, [&](sync_proto::ServerMsg& msg) { take_deliver(receiver, msg); });
  const bool finished = loop.run_until([&] { return receiver.done() || b->conn.ended(); }, kMailRunLimit);
  set_handler(*b, [](sync_proto::ServerMsg&) {});
  if (!receiver.failure.empty()) return fail(receiver.failure);
  if (!finished || receiver.got != kMailMessages) return fail("Not every Mail was delivered within the limit.");
  return b;
}

void run_mail(benchmark::State& state, const MailDatabase& where) {
  WsLoop loop;
  auto fixture = open_mail(loop, where);
  if (!fixture) {
    state.SkipWithError(fixture.error().message.c_str());
    return;
  }
  MailFixture& f = *fixture;
  Halves halves;
  for (auto _ : state) {
    auto start = Clock::now();
    Status stored = store_half(loop, f);
    const double store_seconds = seconds_since(start);
    if (!stored) {
      state.SkipWithError(stored.error().message.c_str());
      break;
    }
    start = Clock::now();
    auto b = read_half(loop, f);
    const double read_seconds = seconds_since(start);
    if (!b) {
      state.SkipWithError(b.error().message.c_str());
      break;
    }
    // B offline again before the next run sends, as A hears it.
    state.PauseTiming();
    Status closed = close_session(loop, **b);
    if (closed) closed = await_presence(loop, *f.a, f.pair.b.device, false);
    f.a->inbox.clear();
    state.ResumeTiming();
    if (!closed) {
      state.SkipWithError(closed.error().message.c_str());
      break;
    }
    halves.store_seconds += store_seconds;
    halves.read_seconds += read_seconds;
    if (!where.postgres) {
      record_baseline(kSqliteRelayStoreKey, static_cast<double>(kMailMessages) / store_seconds);
      record_baseline(kSqliteRelayReadKey, static_cast<double>(kMailMessages) / read_seconds);
    }
  }
  halves.report(state);
  state.SetLabel(where.label);
  const double messages = static_cast<double>(state.iterations()) * static_cast<double>(kMailMessages);
  if (halves.store_seconds > 0 && halves.read_seconds > 0) {
    const double store_rate = messages / halves.store_seconds;
    const double read_rate = messages / halves.read_seconds;
    if (auto bare = baseline_median(where.bare_store_key)) state.counters["of_bare_store"] = store_rate / *bare;
    if (auto bare = baseline_median(where.bare_read_key)) state.counters["of_bare_read"] = read_rate / *bare;
    if (where.postgres) {
      state.counters["pg_fsync"] = f.pg_fsync ? 1 : 0;
      if (auto sqlite = baseline_median(kSqliteRelayStoreKey)) state.counters["of_sqlite_store"] = store_rate / *sqlite;
      if (auto sqlite = baseline_median(kSqliteRelayReadKey)) state.counters["of_sqlite_read"] = read_rate / *sqlite;
    }
  }
  (void)close_session(loop, *f.a);
  f.relay->stop();
}

void BM_MailRelay(benchmark::State& state) { run_mail(state, kSqlite); }
void BM_MailRelayPostgres(benchmark::State& state) { run_mail(state, kPostgres); }

BENCHMARK(BM_MailBareSqlite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailRelay)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailBarePostgres)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailRelayPostgres)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
