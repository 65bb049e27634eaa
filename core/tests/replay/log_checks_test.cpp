#include "replay/log_checks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clock/ulid.h"
#include "db/open.h"
#include "oplog/append.h"
#include "replay/replay_expect.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;
using testing::device_id;
using testing::hlc_text;
using testing::id_of;
using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::TestSpace;

const std::string kLogChecksTopic = id_of('T');
const std::string kLogChecksItem = id_of('E');

class LogChecks : public ::testing::Test {
 protected:
  // Logs one op of device "0AAA…" (or `device`) at (wall_ms, counter) and
  // gives its HLC text.
  std::string log(const std::string& entity, const std::string& entity_id, const std::string& kind,
                  const json& payload, uint64_t wall_ms, char device = 'A', uint32_t counter = 0) {
    std::string hlc = hlc_text(wall_ms, counter, device_id(device));
    must_ok(oplog::append_remote(space.conn, clock::new_ulid(), hlc, entity, entity_id, kind,
                                 payload, ++seq));
    return hlc;
  }
  std::string log_title(uint64_t wall_ms, char device = 'A', uint32_t counter = 0) {
    return log("topic", kLogChecksTopic, "set_field", {{"field", "title"}, {"value", "t"}}, wall_ms, device,
               counter);
  }
  bool latest(std::string_view field, const std::string& hlc) {
    return must(is_latest_field_write(space.conn, "topic", kLogChecksTopic, field, hlc));
  }

  TestSpace space;
  int64_t seq = 0;
};

TEST_F(LogChecks, NoWriteOfTheFieldIsNotALatestWrite) {
  EXPECT_FALSE(latest("title", hlc_text(5'000, 0, device_id('A'))));
  std::string own = log_title(5'000);
  EXPECT_TRUE(latest("title", own));
  // Another field has no write at all.
  EXPECT_FALSE(latest("color", own));
}

TEST_F(LogChecks, TheGreatestOfCreateAndSameFieldWritesWins) {
  std::string create = log("topic", kLogChecksTopic, "create", {{"title", "t"}, {"created_at", "x"}}, 5'000);
  std::string before_create = log_title(4'000);
  EXPECT_FALSE(latest("title", before_create));
  std::string after = log_title(6'000);
  EXPECT_TRUE(latest("title", after));
  // The create counts as a write of every field, even one never set.
  EXPECT_TRUE(latest("color", create));
  // A newer write of another field or of another entity does not compete.
  log("topic", kLogChecksTopic, "set_field", {{"field", "color"}, {"value", nullptr}}, 9'000);
  log("topic", id_of('V'), "set_field", {{"field", "title"}, {"value", "t"}}, 9'500);
  EXPECT_TRUE(latest("title", after));
}

TEST_F(LogChecks, AtTheSameMillisecondAndCounterTheGreaterDeviceWins) {
  std::string from_b = log_title(7'000, 'B', 3);
  std::string from_c = log_title(7'000, 'C', 3);
  EXPECT_FALSE(latest("title", from_b));
  EXPECT_TRUE(latest("title", from_c));
  // The counter is compared before the device.
  std::string later_counter = log_title(7'000, 'B', 4);
  EXPECT_TRUE(latest("title", later_counter));
}

// The test reads what replay keeps of the log beside the connection: it
// follows every op logged, through whichever connection, and forgets what
// a rollback took back (the next op then takes the undone one's rowid).
TEST_F(LogChecks, TheLatestWriteFollowsOtherConnectionsAndRollbacks) {
  std::string first = log_title(5'000);
  EXPECT_TRUE(latest("title", first));

  db::Connection other = must(db::open(space.path));
  std::string theirs = hlc_text(6'000, 0, device_id('B'));
  must_ok(oplog::append_remote(other, clock::new_ulid(), theirs, "topic", kLogChecksTopic,
                               "set_field", {{"field", "title"}, {"value", "u"}}, 1));
  EXPECT_FALSE(latest("title", first));
  EXPECT_TRUE(latest("title", theirs));

  must_exec(space.conn, "BEGIN");
  std::string undone = log_title(7'000);
  EXPECT_TRUE(latest("title", undone));
  must_exec(space.conn, "ROLLBACK");
  std::string redone = log_title(6'500);
  EXPECT_TRUE(latest("title", redone));
  EXPECT_FALSE(latest("title", undone));
  EXPECT_FALSE(latest("title", theirs));
}

// As in the log's own comparison, a "field" that is no text is the write of
// no field, whatever its digits read as.
TEST_F(LogChecks, OnlyATextFieldNamesAField) {
  std::string number = log("topic", kLogChecksTopic, "set_field", {{"field", 7}, {"value", "t"}}, 5'000);
  std::string missing = log("topic", kLogChecksTopic, "set_field", {{"value", "t"}}, 5'001);
  EXPECT_FALSE(latest("7", number));
  EXPECT_FALSE(latest("", missing));
  std::string text = log("topic", kLogChecksTopic, "set_field", {{"field", "7"}, {"value", "t"}}, 4'000);
  EXPECT_TRUE(latest("7", text));
}

TEST_F(LogChecks, HasTombstoneLooksForTheKindOfTheEntity) {
  log("image", id_of('M'), "image_tombstone", {{"item_id", kLogChecksItem}}, 1'000);
  log("item", kLogChecksItem, "tombstone", json::object(), 1'001);
  log("topic", kLogChecksTopic, "create", {{"title", "t"}, {"created_at", "x"}}, 1'002);
  struct Case {
    const char* entity;
    std::string id;
    bool expected;
  };
  const Case cases[] = {
      {"image", id_of('M'), true},
      {"item", kLogChecksItem, true},
      {"item", id_of('M'), false},
      {"topic", kLogChecksTopic, false},  // a create is no tombstone
      {"comment", kLogChecksItem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.entity, c.id));
    EXPECT_EQ(must(has_tombstone(space.conn, c.entity, c.id)), c.expected);
  }
}

// Asked about before its tombstone is logged, an entity is read from the
// log once; its tombstone, logged later through whichever connection, is
// still seen, and one that a rollback took back is forgotten.
TEST_F(LogChecks, HasTombstoneFollowsTheLogAfterTheFirstQuestion) {
  const std::string image = id_of('M');
  auto tombstoned = [&](const char* entity, const std::string& id) {
    return must(has_tombstone(space.conn, entity, id));
  };
  log("item", kLogChecksItem, "set_field", {{"field", "content"}, {"value", "c"}}, 1'000);
  EXPECT_FALSE(tombstoned("item", kLogChecksItem));
  EXPECT_FALSE(tombstoned("image", image));
  EXPECT_FALSE(tombstoned("topic", kLogChecksTopic));

  must_exec(space.conn, "BEGIN");
  log("item", kLogChecksItem, "tombstone", json::object(), 2'000);
  EXPECT_TRUE(tombstoned("item", kLogChecksItem));
  must_exec(space.conn, "ROLLBACK");
  EXPECT_FALSE(tombstoned("item", kLogChecksItem));

  db::Connection other = must(db::open(space.path));
  must_ok(oplog::append_remote(other, clock::new_ulid(), hlc_text(3'000, 0, device_id('B')),
                               "image", image, "image_tombstone", {{"item_id", kLogChecksItem}}, 1));
  must_ok(oplog::append_remote(other, clock::new_ulid(), hlc_text(3'001, 0, device_id('B')),
                               "topic", kLogChecksTopic, "tombstone", json::object(), 2));
  EXPECT_TRUE(tombstoned("image", image));
  EXPECT_TRUE(tombstoned("topic", kLogChecksTopic));
  EXPECT_FALSE(tombstoned("item", kLogChecksItem));
  // An image's image_tombstone is not an item's tombstone of the same id.
  EXPECT_FALSE(tombstoned("item", image));
}

TEST_F(LogChecks, RowExistsInEveryTableReplayWrites) {
  EXPECT_TRUE(must(row_exists(space.conn, "board_column", "todo")));
  EXPECT_FALSE(must(row_exists(space.conn, "board_column", "nope")));
  for (const char* table : {"items", "topics", "item_comment", "item_image"}) {
    SCOPED_TRACE(table);
    EXPECT_FALSE(must(row_exists(space.conn, table, kLogChecksItem)));
  }
}

TEST_F(LogChecks, ATombstoneOfAMissingRowIsAppliedAndDeletesNothing) {
  auto result = apply_entity_tombstone(space.conn, "items", kLogChecksItem);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->kind, OutcomeKind::Applied);
}

// Outside replay the schema keeps organised items from being deleted; the
// RAISE reaches the caller as a Rejected error with the applier's context.
TEST_F(LogChecks, ATriggerRefusalOfTheDeleteIsRejected) {
  must_exec(space.conn,
            fmt::format("INSERT INTO sync_replay_active (flag) VALUES (1); "
                        "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, "
                        "born_device) VALUES ('{0}', 'c', 'filed', '{1}', '{1}', 'filed', NULL); "
                        "DELETE FROM sync_replay_active",
                        kLogChecksItem, testing::kCreatedAt));
  auto result = apply_entity_tombstone(space.conn, "items", kLogChecksItem);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, OpErrorClass::Rejected);
  EXPECT_EQ(result.error().message.rfind(fmt::format("回放 tombstone 失败(items {}):", kLogChecksItem), 0),
            0u)
      << result.error().message;
}

TEST(DbErr, ConstraintsAreRejectedEverythingElseLocal) {
  struct Case {
    int code;
    OpErrorClass expected;
  };
  const Case cases[] = {
      {SQLITE_CONSTRAINT, OpErrorClass::Rejected},
      {SQLITE_CONSTRAINT_TRIGGER, OpErrorClass::Rejected},
      {SQLITE_CONSTRAINT_UNIQUE, OpErrorClass::Rejected},
      {SQLITE_CONSTRAINT_FOREIGNKEY, OpErrorClass::Rejected},
      {SQLITE_BUSY, OpErrorClass::Local},
      {SQLITE_LOCKED, OpErrorClass::Local},
      {SQLITE_IOERR_WRITE, OpErrorClass::Local},
      {0, OpErrorClass::Local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    OpError e = db_err("上下文", Error{"数据库说", c.code});
    EXPECT_EQ(e.error_class, c.expected);
    EXPECT_EQ(e.message, "上下文:数据库说");
  }
  EXPECT_EQ(local(Error{"数据库说", SQLITE_CONSTRAINT}).error_class, OpErrorClass::Local);
}

}  // namespace
}  // namespace quorvel::replay
