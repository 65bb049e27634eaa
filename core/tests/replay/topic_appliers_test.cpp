/*
 * Checks how topic ops, replayed one at a time, change the topics table and which outcome or error
 * each one reports. A Peer builds an op, the applied, applied_as and refused helpers run it
 * against a TestSpace and check the result, and SQL reads on the same space's connection confirm
 * what was stored. Order matters throughout: a topic must be created before its fields can be set,
 * and a tombstone makes later ops on that id end without a row.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/replay_expect.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;
using testing::applied;
using testing::applied_as;
using testing::cell;
using testing::id_of;
using testing::must_exec;
using testing::Peer;
using testing::refused;
using testing::set_field;
using testing::TestSpace;
using testing::topic_create;

// Tests can share this id because each one builds its own TestSpace, so a create in one never
// collides with a row from another.
const std::string kTopicAppliersTopic = id_of('T');

// SQLite's quote() keeps a NULL column (NULL) distinct from text ('abc'), and a missing row still
// reads as "(no row)". The column name is concatenated because SQL parameters can't stand for
// identifiers, so pass only fixed column names.
std::string topic_column(TestSpace& space, const std::string& column) {
  return cell(space.conn, "SELECT quote(" + column + ") FROM topics WHERE id = ?1", kTopicAppliersTopic);
}

TEST(TopicCreate, WritesTitleAndTimesOnly) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("topic", kTopicAppliersTopic, "create", topic_create("读书"))));
  // The optional columns go through quote() because || with a NULL operand would turn the whole
  // result into NULL. Argument {0} is used twice, so both times must equal kCreatedAt.
  EXPECT_EQ(cell(space.conn,
                 "SELECT title || '|' || created_at || '|' || updated_at || '|' || quote(color) || "
                 "quote(position) || quote(kind) FROM topics WHERE id = ?1",
                 kTopicAppliersTopic),
            fmt::format("读书|{0}|{0}|NULLNULLNULL", testing::kCreatedAt));
}

TEST(TopicCreate, RefusalsAndOutcomes) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("topic", kTopicAppliersTopic, "create", topic_create())));
  EXPECT_TRUE(refused(space, peer.op("topic", kTopicAppliersTopic, "create", topic_create("别的")),
                      OpErrorClass::Rejected,
                      fmt::format("回放异常:topic {} 的 create 撞上已存在的行", kTopicAppliersTopic)));

  const std::string gone = id_of('G');
  // The tombstone is accepted for an id that was never created, and it still blocks the create
  // that arrives after it.
  ASSERT_TRUE(applied(space, peer.op("topic", gone, "tombstone", json::object())));
  EXPECT_TRUE(applied_as(space, peer.op("topic", gone, "create", topic_create()),
                         OutcomeKind::TargetTombstoned));
  EXPECT_EQ(cell(space.conn, "SELECT id FROM topics WHERE id = ?1", gone), "(no row)");
}

// A schema trigger's RAISE inside the applier's own statement is a
// constraint of the data, so the op is quarantined, not retried.
TEST(TopicCreate, ATriggerRefusalIsRejectedWithTheContext) {
  TestSpace space;
  Peer peer('A');
  // The trigger must exist before the op runs; its RAISE text is expected at the end of the
  // refusal message.
  must_exec(space.conn,
            "CREATE TRIGGER test_refuse_topic BEFORE INSERT ON topics "
            "BEGIN SELECT RAISE(ABORT, '测试触发器拒收'); END");
  EXPECT_TRUE(refused(space, peer.op("topic", kTopicAppliersTopic, "create", topic_create()),
                      OpErrorClass::Rejected,
                      fmt::format("回放 topic create 失败({}):测试触发器拒收", kTopicAppliersTopic)));
}

TEST(TopicSetField, EachFieldWritesOnlyItsColumn) {
  struct Case {
    const char* field;
    json value;
    // Expected text in quote() form: a string keeps its single quotes, while a JSON null is stored
    // as a bare NULL.
    const char* stored;
  };
  const Case cases[] = {
      {"title", "新标题", "'新标题'"},
      {"color", "#ff0000", "'#ff0000'"},
      {"color", nullptr, "NULL"},
      {"kind", "项目", "'项目'"},
      {"kind", nullptr, "NULL"},
      {"position", "a3", "'a3'"},
      {"updated_at", "2026-02-02T00:00:00.000Z", "'2026-02-02T00:00:00.000Z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.field, c.value.dump()));
    // A fresh space per case keeps one case's write, such as a new updated_at, from affecting the
    // checks of the next.
    TestSpace space;
    Peer peer('A');
    ASSERT_TRUE(applied(space, peer.op("topic", kTopicAppliersTopic, "create", topic_create())));
    ASSERT_TRUE(applied(space, peer.op("topic", kTopicAppliersTopic, "set_field", set_field(c.field, c.value))));
    EXPECT_EQ(topic_column(space, c.field), c.stored);
    // updated_at moves only by its own set_field.
    if (std::string_view(c.field) != "updated_at") {
      EXPECT_EQ(topic_column(space, "updated_at"), fmt::format("'{}'", testing::kCreatedAt));
    }
  }
}

TEST(TopicSetField, TheGreaterHlcWinsInEitherOrder) {
  for (bool newer_first : {false, true}) {
    SCOPED_TRACE(newer_first ? "newer first" : "older first");
    TestSpace space;
    Peer peer('A');
    ASSERT_TRUE(applied(space, peer.op_at(1'000, "topic", kTopicAppliersTopic, "create", topic_create())));
    // Both ops are built in the same order on each pass, so only the order of applying them
    // varies. With 3'000 applied first, the op at 2'000 is reported as Superseded and the title
    // stays "新".
    RemoteOp older = peer.op_at(2'000, "topic", kTopicAppliersTopic, "set_field", set_field("title", "旧"));
    RemoteOp newer = peer.op_at(3'000, "topic", kTopicAppliersTopic, "set_field", set_field("title", "新"));
    if (newer_first) {
      ASSERT_TRUE(applied(space, newer));
      ASSERT_TRUE(applied_as(space, older, OutcomeKind::Superseded));
    } else {
      ASSERT_TRUE(applied(space, older));
      ASSERT_TRUE(applied(space, newer));
    }
    EXPECT_EQ(topic_column(space, "title"), "'新'");
  }
}

TEST(TopicSetField, RefusalsAndOutcomes) {
  TestSpace space;
  Peer peer('A');
  // With neither a row nor a tombstone, the refusal is MissingDependency, since the create may
  // still arrive.
  EXPECT_TRUE(refused(space, peer.op("topic", kTopicAppliersTopic, "set_field", set_field("title", "x")),
                      OpErrorClass::MissingDependency,
                      fmt::format("回放依赖未到:topic {} 的 set_field 先于 create(引擎挂起重试,§5.3)",
                                  kTopicAppliersTopic)));
  ASSERT_TRUE(applied(space, peer.op("topic", kTopicAppliersTopic, "create", topic_create("原题"))));
  ASSERT_TRUE(applied(space, peer.op("topic", kTopicAppliersTopic, "tombstone", json::object())));
  EXPECT_EQ(topic_column(space, "title"), "(no row)");
  // The row is absent again, as in the first check, but the tombstone changes the result: the op
  // now counts as applied with TargetTombstoned, and it must not bring the row back.
  EXPECT_TRUE(applied_as(space, peer.op("topic", kTopicAppliersTopic, "set_field", set_field("title", "x")),
                         OutcomeKind::TargetTombstoned));
  EXPECT_EQ(topic_column(space, "title"), "(no row)");
}

}  // namespace
}  // namespace quorvel::replay
