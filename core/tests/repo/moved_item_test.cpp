/*
 * Checks how an item moved in from another space is written as a new row of items. Each test
 * builds its own TestSpace, calls insert_moved_item on that space's connection, and then either
 * reads the row back through stored or compares whole-database snapshots. An accepted item lands
 * at the front of its column with a fresh update time and none of the archive, seal or completion
 * marks; a refused one must leave the snapshot exactly as it was.
 */
#include "repo/moved_item.h"

#include <gtest/gtest.h>

#include "frindex/frindex.h"
#include "images/item_rows.h"

namespace quorvel::repo {
namespace {

using testing::insert_item_row;
using testing::must_exec;
using testing::TestSpace;

struct StoredItem {
  std::string stage, created_at, updated_at, born_stage, born_device;
  std::optional<std::string> position, due_on, archived_at, sealed_at, done_at;
  std::optional<int64_t> priority;
};

// Columns are fetched by index, so the SELECT list, these indexes and the field order of
// StoredItem must change together. A query error is thrown, which fails the calling test instead
// of letting it compare empty fields.
StoredItem stored(TestSpace& space, const std::string& id) {
  auto row = space.conn.query_row(
      "SELECT stage, created_at, updated_at, born_stage, born_device, position, due_on, "
      "archived_at, sealed_at, done_at, priority FROM items WHERE id = ?1",
      id);
  if (!row) throw std::runtime_error(row.error().message);
  StoredItem item{row->column_text(0),          row->column_text(1),          row->column_text(2),
                  row->column_text(3),          row->column_text(4),          row->column_optional_text(5),
                  row->column_optional_text(6), row->column_optional_text(7), row->column_optional_text(8),
                  row->column_optional_text(9), std::nullopt};
  // The null test comes first so that an item without a priority stays apart from one whose
  // priority is 0.
  if (!row->column_is_null(10)) item.priority = row->column_int64(10);
  return item;
}

const std::string kSourceCreated = "2025-01-02T03:04:05.5Z";

TEST(MovedItemTest, TaskLandsInFrontOfTheLiveCards) {
  TestSpace space;
  insert_item_row(space, "doing", "a0");
  insert_item_row(space, "doing", "a1");
  // A trashed card does not count as the front of its column.
  insert_item_row(space, "todo", "Zz", true);

  // The live keys in doing are a0 and a1. The new key Zz sorts before both because an uppercase Z
  // is a smaller byte than a lowercase a.
  std::string into_doing = clock::new_ulid();
  ASSERT_EQ(insert_moved_item(space.conn, into_doing, "移来的", "doing", kSourceCreated,
                              std::string("2026-10-01"), 2)
                .value(),
            1);
  StoredItem doing = stored(space, into_doing);
  EXPECT_EQ(doing.position, std::optional<std::string>("Zz"));
  EXPECT_EQ(doing.due_on, std::optional<std::string>("2026-10-01"));
  EXPECT_EQ(doing.priority, std::optional<int64_t>(2));

  std::string into_todo = clock::new_ulid();
  ASSERT_EQ(insert_moved_item(space.conn, into_todo, "空列", "todo", kSourceCreated, std::nullopt,
                              std::nullopt)
                .value(),
            1);
  EXPECT_EQ(stored(space, into_todo).position, std::optional<std::string>("a0"));
}

TEST(MovedItemTest, ArrivesLiveAndBornHere) {
  TestSpace space;
  for (const char* stage : {"inbox", "filed", "done"}) {
    SCOPED_TRACE(stage);
    std::string id = clock::new_ulid();
    ASSERT_EQ(insert_moved_item(space.conn, id, "内容", stage, kSourceCreated, std::nullopt,
                                std::nullopt)
                  .value(),
              1);
    StoredItem item = stored(space, id);
    EXPECT_EQ(item.stage, stage);
    EXPECT_EQ(item.born_stage, stage);
    EXPECT_EQ(item.born_device, space.clock.device_id);
    EXPECT_EQ(item.created_at, kSourceCreated);
    // The creation time travels with the item, while the update time is set on arrival and so must
    // differ from it.
    EXPECT_NE(item.updated_at, kSourceCreated);
    EXPECT_FALSE(item.archived_at || item.sealed_at || item.done_at);
    // Of these three stages just done is a board column and needs a sort key; the two idea stages
    // leave position NULL. Arriving in done does not stamp done_at, as the check above shows.
    EXPECT_EQ(item.position.has_value(), std::string(stage) == "done");
  }
}

TEST(MovedItemTest, RefusalsWriteNothing) {
  TestSpace space;
  std::string existing = insert_item_row(space);
  // The custom column really exists in this space, so its refusal below cannot come from a missing
  // row: it is refused for not being built in.
  must_exec(space.conn,
            "INSERT INTO board_column (id, title, kind, system, position, created_at) "
            "VALUES ('COL1', '评审', 'task', 0, 'a6', '2026-09-04T00:00:00.000Z')");
  struct Case {
    const char* name;
    std::string id;
    std::string stage;
    std::optional<std::string> due_on;
    std::string message;  // empty: only that it fails
  };
  const Case cases[] = {
      {"custom column", clock::new_ulid(), "COL1", std::nullopt,
       "跨空间移动的目标列只能是内置列,收到「COL1」——列身份不跨空间(§8.3)"},
      {"seed id in another case", clock::new_ulid(), "Todo", std::nullopt,
       "跨空间移动的目标列只能是内置列,收到「Todo」——列身份不跨空间(§8.3)"},
      {"id already present", existing, "inbox", std::nullopt, "UNIQUE constraint failed: items.id"},
      {"due date in an idea column", clock::new_ulid(), "inbox", std::string("2026-10-01"), ""},
      {"impossible day that SQLite 3.40 would store", clock::new_ulid(), "todo",
       std::string("2026-02-30"),
       "CHECK constraint failed: due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = due_on)"},
  };
  // One snapshot serves all the cases, because none of them may write. A stray write in one case
  // would also show up in the cases after it.
  auto before = testing::snapshot(space.conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted =
        insert_moved_item(space.conn, c.id, "内容", c.stage, kSourceCreated, c.due_on, std::nullopt);
    ASSERT_FALSE(inserted.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(inserted.error().message, c.message);
    }
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

TEST(MovedItemTest, MissingBuiltInColumnRowIsRefused) {
  TestSpace space;
  // The trigger has to go before the DELETE can remove a built-in column's row.
  must_exec(space.conn, "DROP TRIGGER trg_board_column_no_delete");
  must_exec(space.conn, "DELETE FROM board_column WHERE id = 'confirming'");
  // Taken after the damage is done, so the comparison at the end covers the insert alone.
  auto before = testing::snapshot(space.conn);
  auto inserted = insert_moved_item(space.conn, clock::new_ulid(), "内容", "confirming",
                                    kSourceCreated, std::nullopt, std::nullopt);
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().message, "目标空间没有内置列「confirming」,库结构残缺,拒绝落行");
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

}  // namespace
}  // namespace quorvel::repo
