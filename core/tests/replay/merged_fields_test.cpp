// Items whose coupled fields two devices wrote apart: last-writer-wins takes
// each field from a different device, and every device ends with the same
// mix, one that no local operation writes. The operations a user then tries
// on it must work there.
#include <gtest/gtest.h>

#include <string>

#include "board/gate/gate.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/promotion.h"
#include "repo/ideas.h"
#include "repo/tasks.h"
#include "replay/apply.h"
#include "support/item_operability.h"
#include "support/remote_ops.h"
#include "support/three_devices.h"
#include "task/lifecycle.h"
#include "task/moves.h"
#include "task/tasks.h"

namespace quorvel::testing {
namespace {

std::string last_stamp_of(Device& device) {
  return must(device.space.conn.query_text("SELECT MAX(hlc) FROM oplog")).value_or("");
}

std::string item_field(Device& device, const std::string& column, const std::string& id) {
  return must(device.space.conn.query_text(
                  "SELECT COALESCE(CAST(" + column + " AS TEXT), 'NULL') FROM items WHERE id = ?1",
                  id))
      .value_or("no row");
}

bool listed_in(const auto& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row.id == id) return true;
  }
  return false;
}

struct Pair {
  Devices devices{2};
  Device& a = *devices.all[0];
  Device& b = *devices.all[1];
  Rng rng{7};

  // B's next stamps come after everything A wrote so far, as when B's
  // change is the later one by the wall clocks.
  void b_after_a() { after_millisecond_of(last_stamp_of(a)); }
  void a_after_b() { after_millisecond_of(last_stamp_of(b)); }
  void settle_pair() {
    ASSERT_TRUE(settle(devices, rng));
    expect_converged(devices);
  }
  void expect_operable() {
    for (auto& d : devices.all) {
      expect_items_operable(d->space.conn, d->space.clock, std::string(1, d->name));
    }
  }
};

const board::gate::RuntimeFacts kLocal{};

// A promotes an idea (stage todo, key) while B files it under a new topic
// (stage filed, later): the idea stands in `filed` with A's key.
TEST(MergedFieldsTest, AnIdeaWithATasksKeyCanLoseItsTopicAndBeFiledAgain) {
  Pair p;
  const std::string idea = must(notes::capture(p.a.space.conn, p.a.space.clock, "灵感"));
  p.settle_pair();
  must(notes::promote_to_task(p.a.space.conn, p.a.space.clock, idea, "灵感"));
  p.b_after_a();
  const std::string topic =
      must(notes::file_to_topic(p.b.space.conn, p.b.space.clock, idea, std::nullopt, "工作"));
  p.settle_pair();
  for (auto& d : p.devices.all) {
    ASSERT_EQ(item_field(*d, "stage", idea), "filed");
    ASSERT_NE(item_field(*d, "position", idea), "NULL");
  }

  // Removing its only topic moves it back to the inbox and drops the key
  // with it; filing it again works as for any idea.
  Device& a = p.a;
  must_ok(notes::remove_topic(a.space.conn, a.space.clock, idea, topic));
  EXPECT_EQ(item_field(a, "stage", idea), "inbox");
  EXPECT_EQ(item_field(a, "position", idea), "NULL");
  must(notes::file_to_topic(a.space.conn, a.space.clock, idea, topic, std::nullopt));
  EXPECT_EQ(item_field(a, "stage", idea), "filed");
  p.settle_pair();
  p.expect_operable();
}

// A sets a due day and a priority on a task that B reverts to an idea
// earlier: the idea in the inbox carries them.
TEST(MergedFieldsTest, AnIdeaWithADueDayAndPriorityCanBeFiledAndPromoted) {
  Pair p;
  const std::string task = must(task::create(p.a.space.conn, p.a.space.clock, "任务",
                                             std::nullopt, std::nullopt, std::nullopt));
  p.settle_pair();
  must_ok(notes::revert_task_to_inbox(p.b.space.conn, p.b.space.clock, task));
  p.a_after_b();
  must_ok(task::set_due(p.a.space.conn, p.a.space.clock, task, "2026-03-01"));
  must_ok(task::set_priority(p.a.space.conn, p.a.space.clock, task, 3));
  p.settle_pair();
  for (auto& d : p.devices.all) {
    ASSERT_EQ(item_field(*d, "stage", task), "inbox");
    ASSERT_EQ(item_field(*d, "due_on", task), "2026-03-01");
    ASSERT_EQ(item_field(*d, "priority", task), "3");
  }

  Device& b = p.b;
  must(notes::file_to_topic(b.space.conn, b.space.clock, task, std::nullopt, "生活"));
  EXPECT_EQ(item_field(b, "stage", task), "filed");
  EXPECT_EQ(item_field(b, "due_on", task), "NULL");
  EXPECT_EQ(item_field(b, "priority", task), "NULL");
  p.settle_pair();
  p.expect_operable();
}

// A seals a done task while B moves it to the recycle bin: it is sealed and
// in the bin on every device. It is shown in the sealed book only; unsealing
// it there puts it in the bin, where it can be deleted for good.
TEST(MergedFieldsTest, ASealedTaskInTheRecycleBinIsUnsealedIntoTheBinAndPurged) {
  Pair p;
  const std::string task = must(task::create(p.a.space.conn, p.a.space.clock, "做完了",
                                             std::nullopt, std::nullopt, std::nullopt));
  must_ok(task::transition(p.a.space.conn, p.a.space.clock, task, "done", kLocal));
  p.settle_pair();
  must_ok(task::seal(p.a.space.conn, p.a.space.clock, task));
  must_ok(task::archive(p.b.space.conn, p.b.space.clock, task));
  p.settle_pair();

  Device& b = p.b;
  db::Connection& conn = b.space.conn;
  ASSERT_NE(item_field(b, "sealed_at", task), "NULL");
  ASSERT_NE(item_field(b, "archived_at", task), "NULL");
  EXPECT_TRUE(listed_in(must(repo::sealed_tasks(conn)), task));
  EXPECT_FALSE(listed_in(must(repo::archived_tasks(conn)), task));
  // A page that still shows it in the bin is told what to do.
  auto purged = task::purge(conn, b.space.clock, task);
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(purged.error().message,
            "彻底删除失败:这条任务同时被归档了(另一台设备在它进回收站时归了档),"
            "请先在「归档」里取消归档,它会回到回收站");
  auto restored = task::restore(conn, b.space.clock, task);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message,
            "还原失败:这条任务同时被归档了(另一台设备在它进回收站时归了档),"
            "请先在「归档」里取消归档,它会回到回收站");
  EXPECT_EQ(must(task::purge_all(conn, b.space.clock)), 0u);

  must_ok(task::unseal(conn, b.space.clock, task));
  EXPECT_TRUE(listed_in(must(repo::archived_tasks(conn)), task));
  must_ok(task::purge(conn, b.space.clock, task));
  p.settle_pair();
  for (auto& d : p.devices.all) EXPECT_EQ(item_field(*d, "stage", task), "no row");
}

// A seals a done task while B moves it back to `todo` and reverts it to an
// idea: a sealed idea in the inbox. It is shown in the sealed book only, and
// unsealing it gives a plain idea.
TEST(MergedFieldsTest, ASealedIdeaIsShownInTheSealedBookAndUnsealedIntoTheInbox) {
  Pair p;
  const std::string task = must(task::create(p.a.space.conn, p.a.space.clock, "做完了",
                                             std::nullopt, std::nullopt, std::nullopt));
  must_ok(task::transition(p.a.space.conn, p.a.space.clock, task, "done", kLocal));
  p.settle_pair();
  must_ok(task::seal(p.a.space.conn, p.a.space.clock, task));
  must_ok(task::transition(p.b.space.conn, p.b.space.clock, task, "todo", kLocal));
  must_ok(notes::revert_task_to_inbox(p.b.space.conn, p.b.space.clock, task));
  p.settle_pair();

  Device& a = p.a;
  db::Connection& conn = a.space.conn;
  ASSERT_EQ(item_field(a, "stage", task), "inbox");
  ASSERT_NE(item_field(a, "sealed_at", task), "NULL");
  EXPECT_TRUE(listed_in(must(repo::sealed_tasks(conn)), task));
  EXPECT_FALSE(listed_in(must(repo::inbox_items(conn)), task));
  EXPECT_FALSE(listed_in(must(repo::live_ideas(conn)), task));

  must_ok(task::unseal(conn, a.space.clock, task));
  EXPECT_TRUE(listed_in(must(repo::inbox_items(conn)), task));
  EXPECT_EQ(item_field(a, "position", task), "NULL");
  must_ok(notes::edit(conn, a.space.clock, task, "又成了灵感"));
  p.settle_pair();
  p.expect_operable();
}

// A seals a done task while B moves it to `doing`: unsealed, it becomes the
// last card of `doing`, the column it stands in.
TEST(MergedFieldsTest, ASealedTaskOutsideDoneIsUnsealedToTheEndOfItsOwnColumn) {
  Pair p;
  db::Connection& conn = p.a.space.conn;
  const std::string task = must(task::create(conn, p.a.space.clock, "做完了", std::nullopt,
                                             std::nullopt, std::nullopt));
  // `doing` holds cards whose keys sort after every key `done` gives.
  std::vector<std::string> doing;
  for (int i = 0; i < 3; ++i) {
    doing.push_back(must(task::create(conn, p.a.space.clock, "在做", std::nullopt, std::nullopt,
                                      std::nullopt)));
    must_ok(task::transition(conn, p.a.space.clock, doing.back(), "doing", kLocal));
  }
  must_ok(task::transition(conn, p.a.space.clock, task, "done", kLocal));
  p.settle_pair();
  must_ok(task::seal(conn, p.a.space.clock, task));
  must_ok(task::transition(p.b.space.conn, p.b.space.clock, task, "doing", kLocal));
  p.settle_pair();

  ASSERT_EQ(item_field(p.a, "stage", task), "doing");
  must_ok(task::unseal(conn, p.a.space.clock, task));
  doing.push_back(task);
  EXPECT_EQ(must(repo::column_task_ids(conn, "doing")), doing);
  p.settle_pair();
  p.expect_operable();
}

// A live card without a key, as a revert's key and another device's move
// interleave when the reverting device's clock moves on between its stamps.
// It heads its column; new cards still go in front of it and it takes a key
// when it is next written.
TEST(MergedFieldsTest, ACardWithoutAKeyHeadsItsColumnAndEveryOperationStillWorks) {
  Pair p;
  db::Connection& conn = p.a.space.conn;
  clock::Clock& clock = p.a.space.clock;
  const std::string keyless =
      must(task::create(conn, clock, "无键", std::nullopt, std::nullopt, std::nullopt));
  const std::string keyed =
      must(task::create(conn, clock, "有键", std::nullopt, std::nullopt, std::nullopt));
  p.settle_pair();
  // A third device's key write, later than everything else, clears the key
  // on both.
  std::string later = hlc_text(must(clock::wall_now_ms()) + 60'000, 0, device_id('Q'));
  auto op = remote_op("item", keyless, "set_field", {{"field", "position"}, {"value", nullptr}},
                      later, 1);
  for (auto& d : p.devices.all) {
    auto applied = replay::apply_remote_op(d->space.conn, d->space.clock, op);
    ASSERT_TRUE(applied.ok()) << applied.error().message;
  }
  ASSERT_EQ(item_field(p.a, "position", keyless), "NULL");
  EXPECT_EQ(must(repo::column_task_ids(conn, "todo")), (std::vector<std::string>{keyless, keyed}));

  // A new task and a promoted idea head `todo` before it.
  const std::string fresh =
      must(task::create(conn, clock, "新任务", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(item_field(p.a, "stage", fresh), "todo");
  // Dropping a card right after it puts the card after it and before the rest.
  std::vector<std::string> base = must(repo::column_task_ids(conn, "todo"));
  ASSERT_EQ(base, (std::vector<std::string>{keyless, fresh, keyed}));
  must_ok(task::reorder(conn, clock, keyed, "todo", "todo", base, {keyless, keyed, fresh}, kLocal));
  EXPECT_EQ(must(repo::column_task_ids(conn, "todo")),
            (std::vector<std::string>{keyless, keyed, fresh}));
  // A drop in front of it can't be placed: the sentence says what to do.
  base = must(repo::column_task_ids(conn, "todo"));
  auto before = task::reorder(conn, clock, fresh, "todo", "todo", base, {fresh, keyless, keyed},
                              kLocal);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message,
            "看板已变化(任务 " + keyless +
                " 还没有排序键,排在列首),已忽略本次排序:请先拖动这张卡本身,再重试");
  // A due day gives it the front key, so it stays where it is shown.
  must_ok(task::set_due(conn, clock, keyless, "2026-12-31"));
  EXPECT_NE(item_field(p.a, "position", keyless), "NULL");
  EXPECT_EQ(must(repo::column_task_ids(conn, "todo")),
            (std::vector<std::string>{keyless, keyed, fresh}));
  p.settle_pair();
  p.expect_operable();
}

}  // namespace
}  // namespace quorvel::testing
