// The free-page reclaim: it vacuums only when the free pages are both more
// than 8 MiB and more than 30 % of the file, and writes exactly its INFO and
// WARN lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "db/db_test_helpers.h"
#include "db/reclaim_internal.h"

namespace quorvel::testing {
namespace {

// A database of `kept + freed` blobs of 1 MiB each, `freed` of them deleted
// again, so that their pages sit on the free list.
db::Connection file_with_free_pages(const TempDir& dir, int kept, int freed) {
  auto opened = db::Connection::open(dir.file("space.sqlite3").string());
  if (!opened) throw std::runtime_error(opened.error().message);
  db::Connection conn = std::move(opened).value();
  run(conn,
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"
      "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kept + freed) +
          ") INSERT INTO blobs (id, data) SELECT i, zeroblob(1048576) FROM n;"
          "DELETE FROM blobs WHERE id <= " +
          std::to_string(freed));
  return conn;
}

std::string reclaim_report(db::Connection& conn) {
  std::ostringstream out;
  db::reclaim_free_pages_to(conn, out);
  return out.str();
}

TEST(Reclaim, ManyFreePagesButASmallShareAreReportedAndKept) {
  TempDir dir;
  db::Connection conn = file_with_free_pages(dir, 88, 10);  // about 10 % of 98 MiB free
  const int64_t pages = query_int(conn, "PRAGMA page_count");

  EXPECT_EQ(reclaim_report(conn),
            "INFO 库里有 10 MiB 空页(占 10%),未达回收占比闸(30%),这次不回收\n");
  EXPECT_EQ(query_int(conn, "PRAGMA page_count"), pages);
}

TEST(Reclaim, ManyFreePagesAndALargeShareAreVacuumed) {
  TempDir dir;
  db::Connection conn = file_with_free_pages(dir, 10, 10);  // 10 MiB free out of 20

  EXPECT_EQ(reclaim_report(conn), "INFO 开库回收空页:20 MiB → 10 MiB(省下 10 MiB)\n");
  EXPECT_EQ(query_int(conn, "PRAGMA freelist_count"), 0);
  // The checkpoint ran after the vacuum and truncated the log.
  EXPECT_EQ(std::filesystem::file_size(dir.file("space.sqlite3-wal")), 0u);
}

TEST(Reclaim, FewFreePagesAreNeitherVacuumedNorReported) {
  TempDir dir;
  db::Connection conn = file_with_free_pages(dir, 1, 5);  // 5 MiB free out of 6
  const int64_t free_pages = query_int(conn, "PRAGMA freelist_count");

  EXPECT_EQ(reclaim_report(conn), "");
  EXPECT_EQ(query_int(conn, "PRAGMA freelist_count"), free_pages);
}

TEST(Reclaim, ThresholdsAreStrictAndBothMustPass) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page_size, page_count, freelist_count;
    bool due;
  };
  const Case cases[] = {
      {4096, 2048, 2048, false},  // every page free, but exactly 8 MiB
      {4096, 2049, 2049, true},   // one page more
      {4096, 6830, 2049, false},  // over 8 MiB, exactly 30 %
      {4096, 6829, 2049, true},   // over 8 MiB, just over 30 %
      {65536, 1000, 300, false},  // large pages, exactly 30 %
      {65536, 1000, 301, true},   //
      {kMax / 2, 4, 4, true},     // sizes that overflow saturate instead
      {4096, kMax, kMax / 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.page_size << " × " << c.freelist_count << " of " << c.page_count);
    EXPECT_EQ(db::reclaim_is_due(c.page_size, c.page_count, c.freelist_count), c.due);
  }
}

TEST(Reclaim, BusyCheckpointIsReportedBeforeTheOutcome) {
  TempDir dir;
  db::Connection conn = file_with_free_pages(dir, 88, 10);
  // A reader holding an older snapshot keeps the newer frames in the log.
  auto reader = db::Connection::open(dir.file("space.sqlite3").string());
  ASSERT_TRUE(reader);
  run(*reader, "BEGIN");
  ASSERT_FALSE(rows(*reader, "SELECT COUNT(*) FROM blobs").empty());
  run(conn, "INSERT INTO blobs (id, data) VALUES (1000, x'01')");

  EXPECT_EQ(reclaim_report(conn),
            "INFO 收 WAL 时库正忙,本次未截断(下次开库再收)\n"
            "INFO 库里有 10 MiB 空页(占 10%),未达回收占比闸(30%),这次不回收\n");
  run(*reader, "ROLLBACK");
}

TEST(Reclaim, FailureIsOneWarningAndTheConnectionStaysUsable) {
  TempDir dir;
  db::Connection conn = file_with_free_pages(dir, 10, 10);
  // VACUUM cannot run inside a transaction; neither can the checkpoint.
  run(conn, "BEGIN");
  const std::string report = reclaim_report(conn);
  EXPECT_TRUE(
      report.starts_with("WARN 开库回收空页失败(不影响使用):VACUUM 失败:cannot VACUUM "
                         "from within a transaction"))
      << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  run(conn, "ROLLBACK");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM blobs"), 10);
}

}  // namespace
}  // namespace quorvel::testing
