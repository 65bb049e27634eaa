// The board's card list at the size of a long-used space: 10,000 live cards
// over the four task columns, each carrying two of 1,000 topics, read with
// repo::list_tasks. The list is two statements (topic pass, card pass)
// whatever its size; the "statements" counter shows it, and the 1,000-card
// run beside the 10,000-card one shows that the time grows with the rows
// read, not with a query per card.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_space.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "repo/tasks.h"

namespace {

using namespace quorvel;

using bench_support::BenchSpace;
using bench_support::must;

// Cards, topics and links in bulk, in one transaction.
void fill_board(BenchSpace* s, int64_t cards, int64_t topics, int64_t links_per_card) {
  must(s->conn.exec("BEGIN"));
  // Cards C000001... spread over the four task columns, with canonical
  // keys that interleave the columns in the one list.
  must(s->conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO items (id, content, stage, created_at, updated_at, due_on, priority, "
      "                   position, born_stage, born_device) "
      "SELECT printf('C%06d', i), printf('task %d: something to get done this week', i), "
      "       CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' WHEN 2 THEN 'confirming' "
      "                  ELSE 'done' END, "
      "       '2026-09-01T08:00:00Z', '2026-09-01T08:00:00Z', "
      "       CASE WHEN i % 3 = 0 THEN printf('2026-10-%02d', 1 + i % 28) END, "
      "       CASE WHEN i % 5 = 0 THEN 1 + i % 3 END, "
      "       printf('a0%05dV', i), "
      "       CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' WHEN 2 THEN 'confirming' "
      "                  ELSE 'done' END, "
      "       (SELECT value FROM sync_meta WHERE key = 'device_id') FROM n",
      cards));
  must(s->conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO topics (id, title, created_at, updated_at, color, position) "
      "SELECT printf('T%04d', i), printf('topic %d', i), '2026-01-01T00:00:00Z', "
      "       '2026-01-01T00:00:00Z', CASE WHEN i % 2 = 0 THEN '#3366CC' END, "
      "       printf('a0%04dV', i) FROM n",
      topics));
  for (int64_t k = 0; k < links_per_card; ++k) {
    must(s->conn.execute(
        "INSERT INTO item_topic (item_id, topic_id) "
        "SELECT id, printf('T%04d', 1 + (CAST(substr(id, 2) AS INTEGER) * 7 + ?2 * 131) % ?1) "
        "FROM items",
        topics, k));
  }
  must(s->conn.exec("COMMIT"));
}

BenchSpace& board(int64_t cards) {
  static std::map<int64_t, std::unique_ptr<BenchSpace>> spaces;
  auto& space = spaces[cards];
  if (!space) {
    space = std::make_unique<BenchSpace>("board");
    fill_board(space.get(), cards, 1'000, 2);
  }
  return *space;
}

// Counts the top-level statements the connection runs (trigger programs,
// traced with a leading "--", are not counted).
int trace_statement(unsigned, void* counter, void*, void* text) {
  const char* sql = static_cast<const char*>(text);
  if (sql == nullptr || std::strncmp(sql, "--", 2) != 0) ++*static_cast<int*>(counter);
  return 0;
}

void BM_ListTasks(benchmark::State& state) {
  BenchSpace& s = board(state.range(0));
  size_t cards = 0;
  size_t tags = 0;
  int statements = 0;
  for (auto _ : state) {
    auto rows = must(repo::list_tasks(s.conn));
    cards = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  auto rows = must(repo::list_tasks(s.conn));
  for (const repo::TaskRow& row : rows) tags += row.topics.size();
  sqlite3_trace_v2(s.conn.raw(), SQLITE_TRACE_STMT, &trace_statement, &statements);
  must(repo::list_tasks(s.conn));
  sqlite3_trace_v2(s.conn.raw(), 0, nullptr, nullptr);
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["tags"] = static_cast<double>(tags);
  state.counters["statements"] = statements;
}
BENCHMARK(BM_ListTasks)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
