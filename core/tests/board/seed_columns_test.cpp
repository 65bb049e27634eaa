// The seed-column table's predicates, its SQL id lists and the kind lookup.
#include "board/seed_columns.h"

#include <gtest/gtest.h>

#include "db/db_test_helpers.h"
#include "db/open.h"

namespace quorvel::testing {
namespace {

// Ids are compared exactly, so a change of case ("INBOX", "Done") or a trailing space ("inbox ")
// makes both predicates false. Of the six seeds, inbox and filed are also system columns.
TEST(SeedColumns, PredicatesMatchTheIdsByteForByte) {
  struct Case {
    const char* id;
    bool seed;
    bool system;
  };
  const Case cases[] = {
      {"inbox", true, true},
      {"filed", true, true},
      {"todo", true, false},
      {"doing", true, false},
      {"confirming", true, false},
      {"done", true, false},
      {"INBOX", false, false},
      {"inbox ", false, false},
      {"", false, false},
      {"Done", false, false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(board::is_seed_column(c.id), c.seed);
    EXPECT_EQ(board::is_system_seed_column(c.id), c.system);
  }
}

TEST(SeedColumns, IdListsForSql) {
  EXPECT_EQ(board::seed_ids_sql(), "('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')");
  EXPECT_EQ(board::task_seed_ids_sql(), "('todo', 'doing', 'confirming', 'done')");
  // These are the two seeds that task_seed_ids_sql() leaves out. id_set_sql keeps the order it is
  // given and adds the quotes and parentheses itself, so a caller must not add its own.
  const std::string_view system_seeds[] = {"inbox", "filed"};
  EXPECT_EQ(board::id_set_sql(system_seeds), "('inbox', 'filed')");
}

TEST(SeedColumns, ColumnKindReadsKindAndTombstone) {
  TempDir dir;
  auto opened = db::open(dir.file("space.sqlite3").string());
  ASSERT_TRUE(opened) << opened.error().message;
  db::Connection& conn = *opened;
  // A deleted custom column, written directly (its guards only watch updates).
  run(conn,
      "INSERT INTO board_column (id, title, kind, system, position, created_at, tombstoned_at) "
      "VALUES ('GONE', 'Old', 'task', 0, 'a6', 't', "
      "'0000000000001-00000000-0123456789ABCDEFGHJKMNPQRS')");

  // The answer has two layers: the outer one says whether the query worked, the inner optional
  // whether a row with that id exists.
  auto inbox = board::column_kind(conn, "inbox");
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->has_value());
  EXPECT_EQ((*inbox)->kind, "idea");
  EXPECT_FALSE((*inbox)->deleted);

  // A tombstoned column is still found and keeps its kind. A caller that tests has_value() alone
  // would take it for a live one.
  auto gone = board::column_kind(conn, "GONE");
  ASSERT_TRUE(gone && gone->has_value());
  EXPECT_EQ((*gone)->kind, "task");
  EXPECT_TRUE((*gone)->deleted);

  // An unknown id is a successful lookup with an empty optional, not an error.
  auto missing = board::column_kind(conn, "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace quorvel::testing
