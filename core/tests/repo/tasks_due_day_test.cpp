/*
 * Checks which texts pass as a due day and that writes refuse the rest. The first test puts
 * is_calendar_day and ensure_due_day through one table of texts; the second takes the table's own
 * CHECK error as the reference and requires set_task_due and insert_task to report the same one
 * without changing the database.
 */
#include <gtest/gtest.h>

#include "repo/due_day.h"
#include "repo/tasks.h"
#include "task/task_fixture.h"

namespace quorvel::repo {
namespace {

using task_testing::field;
using task_testing::must;
using task_testing::seed_card;
using task_testing::TestSpace;

TEST(DueDayTest, OnlyCanonicalDaysOfTheCalendarPass) {
  struct Case {
    const char* text;
    bool day;
  };
  // The leap years cover each rule: 2028 divides by 4, 1900 divides by 100 but not by 400, and
  // 2000 divides by 400. The malformed texts include missing zeros, spaces at either end and
  // fullwidth digits.
  const Case cases[] = {
      {"2026-01-31", true},  {"2026-12-31", true},  {"2026-02-28", true},  {"2028-02-29", true},
      {"2000-02-29", true},  {"0000-01-01", true},  {"9999-12-31", true},  {"2026-04-30", true},
      {"2026-02-29", false}, {"1900-02-29", false}, {"2026-02-30", false}, {"2026-04-31", false},
      {"2026-2-3", false},   {"2026-02-3", false},  {"2026-13-01", false}, {"2026-00-10", false},
      {"2026-01-00", false}, {"2026-02-03 ", false}, {" 2026-02-03", false},
      {"2026-02-03T00:00", false}, {"2026/02/03", false}, {"+026-02-03", false}, {"", false},
      {"２０２６-02-03", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_calendar_day(c.text), c.day);
    EXPECT_EQ(ensure_due_day(std::string(c.text)).ok(), c.day);
  }
  // Having no due day is valid, which is how a due day gets cleared.
  EXPECT_TRUE(ensure_due_day(std::nullopt).ok());
}

TEST(DueDayTest, WritesRefuseImpossibleDaysWithTheTablesOwnError) {
  TestSpace space;
  seed_card(space, {.id = "T"});
  // The table refuses a malformed day by itself: the code's refusal must be
  // the same error, whichever of the two catches the day.
  Result<int64_t> by_table =
      space.conn.execute("UPDATE items SET due_on = '2026-2-3' WHERE id = 'T'");
  ASSERT_FALSE(by_table.ok());
  ASSERT_EQ(by_table.error().sqlite_code, SQLITE_CONSTRAINT_CHECK);

  // Three of these days are well formed but do not exist, and the last one is malformed; all four
  // must look alike to the caller.
  for (const char* bad : {"2026-02-30", "2026-02-29", "2026-04-31", "2026-2-3"}) {
    SCOPED_TRACE(bad);
    // Taken anew for each day, and compared after both the update and the insert have been
    // refused.
    const auto before = testing::snapshot(space.conn);
    auto due = set_task_due(space.conn, "T", std::string(bad));
    ASSERT_FALSE(due.ok());
    EXPECT_EQ(due.error().message, by_table.error().message);
    EXPECT_EQ(due.error().sqlite_code, SQLITE_CONSTRAINT_CHECK);
    auto inserted = insert_task(space.conn, "新任务", std::string(bad), std::nullopt);
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().message, by_table.error().message);
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
  EXPECT_EQ(must(set_task_due(space.conn, "T", std::string("2028-02-29"))), 1);
  EXPECT_EQ(field(space, "T", "due_on"), "2028-02-29");
  EXPECT_EQ(must(set_task_due(space.conn, "T", std::nullopt)), 1);
  EXPECT_EQ(field(space, "T", "due_on"), "NULL");
}

}  // namespace
}  // namespace quorvel::repo
