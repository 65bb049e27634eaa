// A whole move across two space files, run the way the move command runs it:
// three steps, each one deferred transaction on one space's connection, so
// at no moment does anything hold both spaces at once.
#include <gtest/gtest.h>

#include <functional>

#include "clock/hlc.h"
#include "clock/ulid.h"
#include "move_item/export.h"
#include "move_item/finalize.h"
#include "move_item/import.h"
#include "move_item/move_fixture.h"
#include "move_item/move_result.h"
#include "oplog/append.h"

namespace quorvel::move_item {
namespace {

using quorvel::testing::must_exec;
using quorvel::testing::snapshot;
using testing::add_task;
using testing::add_topic;
using testing::attach;
using testing::link;
using testing::scalar;
using testing::TestSpace;

// The reply of a move: the result's JSON, or the command's error.
struct Reply {
  std::optional<std::string> json;
  std::optional<std::string> error;
  std::string new_id;
};

// The command's sequence. `meanwhile` runs after the target has committed
// and before the source is finalized, when the source space is free for
// local edits and replayed ops.
Reply run_move(TestSpace& source, TestSpace& target, const std::string& item_id,
               const std::function<void()>& meanwhile = {}) {
  // 1. Source space: export.
  Result<ExportOutcome> exported = export_item(source.conn, item_id);
  EXPECT_FALSE(source.conn.in_transaction());
  if (!exported) return {std::nullopt, exported.error().message, ""};
  if (auto* pending = std::get_if<ImagesPending>(&*exported)) {
    return {move_result_json(*pending), std::nullopt, ""};
  }
  if (auto* dangling = std::get_if<DanglingRefs>(&*exported)) {
    return {move_result_json(*dangling), std::nullopt, ""};
  }
  const MovePackage& package = *std::get<std::unique_ptr<MovePackage>>(*exported);

  // 2. Target space: import.
  Result<std::string> imported = import(target.conn, target.clock, package);
  EXPECT_FALSE(target.conn.in_transaction());
  if (!imported) return {std::nullopt, imported.error().message, ""};

  if (meanwhile) meanwhile();

  // 3. Source space again: finalize.
  Result<FinalizeOutcome> finalized = finalize_source(source.conn, source.clock, package);
  EXPECT_FALSE(source.conn.in_transaction());
  return {move_result_json(result_after_finalize(*imported, finalized)), std::nullopt, *imported};
}

// A task in "doing" with a topic, an image its content refers to and a comment.
std::string rich_task(TestSpace& space) {
  std::string item = add_task(space, "doing", "准备发布,见图1");
  link(space, item, add_topic(space, "发布"));
  attach(space, item, "\x89PNG-bytes");
  testing::comment(space, item, "记得改版本号");
  return item;
}

std::string item_count(TestSpace& space) {
  return scalar(space.conn, "SELECT count(*) FROM items");
}

TEST(MoveEndToEndTest, TheItemMovesWithEverythingAndLeavesTheSource) {
  TestSpace source;
  TestSpace target;
  std::string item = rich_task(source);

  Reply reply = run_move(source, target, item);
  ASSERT_TRUE(reply.json) << *reply.error;
  EXPECT_EQ(*reply.json, R"({"outcome":"moved","new_id":")" + reply.new_id +
                             R"(","source_already_gone":false})");

  EXPECT_EQ(item_count(source), "0");
  EXPECT_EQ(scalar(source.conn, "SELECT kind FROM oplog WHERE entity = 'item' AND entity_id = '" +
                                    item + "' ORDER BY hlc DESC LIMIT 1"),
            "tombstone");
  const std::string& moved = reply.new_id;
  EXPECT_EQ(
      scalar(target.conn, "SELECT stage || '|' || content FROM items WHERE id = '" + moved + "'"),
      "todo|准备发布,见图1");
  EXPECT_EQ(scalar(target.conn,
                   "SELECT t.title FROM item_topic it JOIN topics t ON t.id = it.topic_id "
                   "WHERE it.item_id = '" +
                       moved + "'"),
            "发布");
  EXPECT_EQ(scalar(target.conn,
                   "SELECT seq || ':' || CAST(data AS TEXT) FROM item_image WHERE item_id = '" +
                       moved + "'"),
            "1:\x89PNG-bytes");
  EXPECT_EQ(scalar(target.conn, "SELECT content FROM item_comment WHERE item_id = '" + moved + "'"),
            "记得改版本号");
  // The moved item can move on: the target's copy is a sound item of its own.
  TestSpace third;
  Reply onward = run_move(target, third, moved);
  ASSERT_TRUE(onward.json) << *onward.error;
  EXPECT_EQ(onward.json->rfind(R"({"outcome":"moved")", 0), 0u);
}

// Two devices' writes merged field by field can leave an idea with a task's
// key, due day and priority; it moves as the idea its lists show.
TEST(MoveEndToEndTest, AnIdeaHoldingTaskFieldsMovesAsAPlainIdea) {
  TestSpace source;
  TestSpace target;
  testing::ItemSpec idea;
  idea.content = "灵感";
  std::string item = testing::add_item(source, idea);
  must_exec(source.conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  must_exec(source.conn, "UPDATE items SET position = 'a0', due_on = '2026-03-01', priority = 3 "
                         "WHERE id = '" + item + "'");
  must_exec(source.conn, "DELETE FROM sync_replay_active");

  Reply reply = run_move(source, target, item);
  ASSERT_TRUE(reply.json) << *reply.error;
  EXPECT_EQ(scalar(target.conn,
                   "SELECT stage || '|' || COALESCE(position, '-') || '|' || "
                   "COALESCE(due_on, '-') || '|' || COALESCE(priority, '-') FROM items "
                   "WHERE id = '" + reply.new_id + "'"),
            "inbox|-|-|-");
  EXPECT_EQ(item_count(source), "0");
}

TEST(MoveEndToEndTest, RefusedExportsCopyNothing) {
  TestSpace source;
  TestSpace target;
  std::string dangling = add_task(source, "todo", "图2 不在");
  std::string pending = add_task(source, "todo", "等图", "a1");
  testing::announce_image_from_peer(source, pending, 1);
  auto source_before = snapshot(source.conn);
  auto target_before = snapshot(target.conn);

  EXPECT_EQ(run_move(source, target, dangling).json,
            std::optional<std::string>(R"({"outcome":"dangling_refs","seqs":[2]})"));
  EXPECT_EQ(run_move(source, target, pending).json,
            std::optional<std::string>(R"({"outcome":"images_pending","count":1})"));
  Reply missing = run_move(source, target, clock::new_ulid());
  EXPECT_EQ(missing.json, std::nullopt);
  EXPECT_EQ(missing.error, std::optional<std::string>("条目不存在"));
  EXPECT_EQ(snapshot(source.conn), source_before);
  EXPECT_EQ(snapshot(target.conn), target_before);
}

TEST(MoveEndToEndTest, AFailedImportChangesNeitherSpace) {
  TestSpace source;
  TestSpace target;
  std::string item = rich_task(source);
  must_exec(target.conn, "UPDATE board_column SET position = 'a9' WHERE id = 'filed'");
  auto source_before = snapshot(source.conn);
  auto target_before = snapshot(target.conn);

  Reply reply = run_move(source, target, item);
  EXPECT_EQ(reply.json, std::nullopt);
  EXPECT_EQ(reply.error,
            std::optional<std::string>(
                "目标空间不可用:系统列「filed」的 position 是「a9」,应为「a1」(系统列不可排序)"));
  EXPECT_EQ(snapshot(source.conn), source_before);
  EXPECT_EQ(snapshot(target.conn), target_before);
}

TEST(MoveEndToEndTest, AnEditInBetweenKeepsTheSourceAndAnotherMoveCopiesAgain) {
  TestSpace source;
  TestSpace target;
  std::string item = rich_task(source);

  Reply kept = run_move(source, target, item, [&] {
    must_exec(source.conn,
              "UPDATE items SET content = '准备发布,见图1(已改)' WHERE id = '" + item + "'");
  });
  ASSERT_TRUE(kept.json) << *kept.error;
  EXPECT_EQ(*kept.json,
            R"({"outcome":"copied_but_source_kept","new_id":")" + kept.new_id +
                R"(","reason":"源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"})");
  EXPECT_EQ(item_count(source), "1");
  EXPECT_EQ(item_count(target), "1");

  Reply again = run_move(source, target, item);
  ASSERT_TRUE(again.json) << *again.error;
  EXPECT_NE(again.new_id, kept.new_id);
  EXPECT_EQ(again.json->rfind(R"({"outcome":"moved")", 0), 0u);
  EXPECT_EQ(item_count(source), "0");
  EXPECT_EQ(item_count(target), "2");
  // Both copies are linked to the one topic of that title in the target.
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM topics"), "1");
}

TEST(MoveEndToEndTest, TheSourceGoneInBetween) {
  TestSpace source;
  TestSpace target;

  // Deleted for good on another device, its tombstone replayed here.
  std::string replayed = add_task(source, "todo");
  Reply gone = run_move(source, target, replayed, [&] {
    must_exec(source.conn, "UPDATE items SET archived_at = '2026-09-02T00:00:00Z' WHERE id = '" +
                               replayed + "'");
    must_exec(source.conn, "DELETE FROM items WHERE id = '" + replayed + "'");
    ASSERT_TRUE(oplog::append_remote(
                    source.conn, clock::new_ulid(),
                    clock::Hlc{1'800'000'000'000ULL, 0, "01HZZZZZZZZZZZZZZZZZZZZZZA"}.encode(),
                    "item", replayed, "tombstone", nlohmann::json::object(), 1)
                    .ok());
  });
  ASSERT_TRUE(gone.json) << *gone.error;
  EXPECT_EQ(*gone.json,
            R"({"outcome":"moved","new_id":")" + gone.new_id + R"(","source_already_gone":true})");

  // Vanished without a trace in the log: the copy is made, the source unconfirmed.
  std::string vanished = add_task(source, "todo", "消失的", "a1");
  Reply unconfirmed = run_move(source, target, vanished, [&] {
    must_exec(source.conn, "UPDATE items SET archived_at = '2026-09-02T00:00:00Z' WHERE id = '" +
                               vanished + "'");
    must_exec(source.conn, "DELETE FROM items WHERE id = '" + vanished + "'");
  });
  ASSERT_TRUE(unconfirmed.json) << *unconfirmed.error;
  EXPECT_EQ(*unconfirmed.json, R"({"outcome":"copied_but_source_unconfirmed","new_id":")" +
                                   unconfirmed.new_id + R"(","error":"源条目 )" + vanished +
                                   R"j( 已消失但日志里没有删除记录(数据异常)"})j");
  EXPECT_EQ(item_count(target), "2");
}

}  // namespace
}  // namespace quorvel::move_item
