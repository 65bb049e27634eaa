// The notebook's three hot reads and writes at the sizes a long-used space
// reaches:
// - capturing one idea (row + create op in one transaction) on a space that
//   already holds 100,000 items and 1,000,000 ops;
// - the text search over 20,000 items with three earlier versions each,
//   beside a bare LIKE scan of the same rows (the search adds one sort, the
//   topic pass and the records on top of that scan);
// - the organised list of 10,000 ideas filed under 500 topics.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_space.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "notes/ideas.h"
#include "repo/ideas.h"
#include "repo/search.h"

namespace {

using namespace quorvel;

using bench_support::BenchSpace;
using bench_support::must;

// `count` live ideas in `stage`, ids I0000001..., about 100 bytes of text
// each; every 97th carries the word "needle".
void add_ideas(BenchSpace* s, int64_t count, const char* stage) {
  must(s->conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "SELECT printf('I%07d', i), "
      "       printf('idea %d about something worth keeping, written down quickly %s', i, "
      "              CASE WHEN i % 97 = 0 THEN 'needle' ELSE 'hay' END), "
      "       ?2, printf('2026-%02d-%02dT%02d:%02d:%02dZ', 1 + i % 12, 1 + i % 28, i % 24, "
      "                   i % 60, (i / 60) % 60), "
      "       '2026-09-01T00:00:00Z', ?2, (SELECT value FROM sync_meta WHERE key = 'device_id') "
      "FROM n",
      count, stage));
}

// `count` topics T0001... with positions, and links from every idea to
// `per_item` of them.
void add_topics_and_links(BenchSpace* s, int64_t count, int64_t per_item) {
  must(s->conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO topics (id, title, created_at, updated_at, position) "
      "SELECT printf('T%04d', i), printf('topic %d', i), '2026-01-01T00:00:00Z', "
      "       '2026-01-01T00:00:00Z', printf('a%d', i % 10) || printf('%04dV', i) FROM n",
      count));
  for (int64_t k = 0; k < per_item; ++k) {
    must(s->conn.execute(
        "INSERT INTO item_topic (item_id, topic_id) "
        "SELECT id, printf('T%04d', 1 + (CAST(substr(id, 2) AS INTEGER) * 7 + ?2 * 131) % ?1) "
        "FROM items",
        count, k));
  }
}

// --- capture on a large space ------------------------------------------------

void fill_large_space(BenchSpace* s) {
  must(s->conn.exec("BEGIN"));
  add_ideas(s, 100'000, "inbox");
  // One create op per item from this device, then 900,000 ops of another
  // device, all older than any HLC the clock will issue.
  must(s->conn.execute(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "SELECT printf('0%025d', rowid), printf('%013x-%08x-%s', rowid, 0, ?1), 'item', id, "
      "       'create', '{}', rowid FROM items",
      s->clock.device_id));
  must(s->conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900000) "
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "SELECT printf('1%025d', i), printf('%013x-%08x-01HZZZZZZZZZZZZZZZZZZZZZZA', i, 1), "
      "       'item', printf('R%07d', i % 50000), 'set_field', "
      "       '{\"field\":\"content\",\"value\":\"x\"}', i FROM n"));
  must(s->conn.exec("COMMIT"));
}

BenchSpace& large_space() {
  static BenchSpace space("capture");
  static const bool filled = (fill_large_space(&space), true);
  (void)filled;
  return space;
}

void BM_CaptureOnLargeSpace(benchmark::State& state) {
  BenchSpace& s = large_space();
  state.counters["items"] =
      static_cast<double>(must(s.conn.query_int("SELECT COUNT(*) FROM items")).value_or(0));
  state.counters["ops"] =
      static_cast<double>(must(s.conn.query_int("SELECT COUNT(*) FROM oplog")).value_or(0));
  for (auto _ : state) {
    auto id = notes::capture(s.conn, s.clock, "a quick thought typed into the capture window");
    if (!id) state.SkipWithError(id.error().message.c_str());
  }
}
BENCHMARK(BM_CaptureOnLargeSpace)->Unit(benchmark::kMicrosecond);

// --- search ------------------------------------------------------------------

void fill_search_space(BenchSpace* s) {
  must(s->conn.exec("BEGIN"));
  add_ideas(s, 20'000, "filed");
  add_topics_and_links(s, 50, 1);
  // Three edits each: the schema keeps three earlier versions per item.
  // The needle stays only in the first version.
  must(s->conn.exec("UPDATE items SET content = replace(content, 'needle', 'hay') || ' v2'"));
  must(s->conn.exec("UPDATE items SET content = content || ' v3'"));
  must(s->conn.exec("UPDATE items SET content = content || ' v4'"));
  must(s->conn.exec("COMMIT"));
}

BenchSpace& search_space() {
  static BenchSpace space("search");
  static const bool filled = (fill_search_space(&space), true);
  (void)filled;
  return space;
}

constexpr const char* kBareScan =
    "SELECT i.id FROM items i WHERE i.content LIKE ?1 ESCAPE '\\' "
    "OR EXISTS (SELECT 1 FROM item_revisions r WHERE r.item_id = i.id AND r.content LIKE ?1 "
    "ESCAPE '\\')";

void BM_SearchItems(benchmark::State& state, const char* query) {
  BenchSpace& s = search_space();
  size_t hits = 0;
  for (auto _ : state) {
    auto found = must(repo::search_items(s.conn, query));
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["revisions"] = static_cast<double>(
      must(s.conn.query_int("SELECT COUNT(*) FROM item_revisions")).value_or(0));
}

void BM_BareLikeScan(benchmark::State& state, const char* query) {
  BenchSpace& s = search_space();
  std::string pattern = "%";
  pattern += repo::escape_like(query);
  pattern += '%';
  size_t hits = 0;
  for (auto _ : state) {
    auto stmt = must(s.conn.prepare(kBareScan));
    must(stmt.bind_all(pattern));
    hits = 0;
    while (must(stmt.step())) ++hits;
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// A word in about one item in a hundred, only in its oldest version; a word
// in every item's current text; a word in none.
BENCHMARK_CAPTURE(BM_SearchItems, rare_old_word, "NEEDLE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareLikeScan, rare_old_word, "NEEDLE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchItems, every_item, "v4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareLikeScan, every_item, "v4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchItems, no_match, "50%_off")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareLikeScan, no_match, "50%_off")->Unit(benchmark::kMillisecond);

// --- the organised list ------------------------------------------------------

void fill_organized_space(BenchSpace* s) {
  must(s->conn.exec("BEGIN"));
  add_ideas(s, 10'000, "filed");
  add_topics_and_links(s, 500, 2);
  must(s->conn.exec("COMMIT"));
}

BenchSpace& organized_space() {
  static BenchSpace space("organized");
  static const bool filled = (fill_organized_space(&space), true);
  (void)filled;
  return space;
}

void BM_LiveIdeasUnder500Topics(benchmark::State& state) {
  BenchSpace& s = organized_space();
  size_t rows = 0;
  for (auto _ : state) {
    auto list = must(repo::live_ideas(s.conn));
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["links"] =
      static_cast<double>(must(s.conn.query_int("SELECT COUNT(*) FROM item_topic")).value_or(0));
}
BENCHMARK(BM_LiveIdeasUnder500Topics)->Unit(benchmark::kMillisecond);

}  // namespace
