/*
 * Drives tasks into and out of the recycle bin and the archive, and checks both the row a step
 * leaves and the exact ops it appends to the log. Rows are seeded by direct SQL that the tests
 * expect to log nothing, so the compared op lines belong to the calls under test alone. A task
 * here is live, in the bin (archived_at set) or sealed (sealed_at set), and each step accepts one
 * of these states. Coming back to live also assigns a new key at the end of the column. Refused
 * steps are compared through a snapshot of the whole database.
 */
#include "task/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "repo/tasks.h"
#include "task/task_fixture.h"

namespace quorvel::task {
namespace {

using nlohmann::json;
using task_testing::CardSeed;
using task_testing::field;
using task_testing::kSeededAt;
using task_testing::must;
using task_testing::must_ok;
using task_testing::seed_card;
using task_testing::TestSpace;
using Lines = std::vector<std::string>;

// Builds the text of one set_field op as op_lines prints it. The default json type sorts its keys
// and dump() adds no spaces, so the result can be compared byte for byte. A nullptr value becomes
// JSON null: clearing archived_at on T0 gives item T0 set_field
// {"field":"archived_at","value":null}.
std::string lifecycle_set_line(const std::string& id, const char* name, const json& value) {
  return "item " + id + " set_field " + json{{"field", name}, {"value", value}}.dump();
}

std::string tombstone_line(const std::string& id) { return "item " + id + " tombstone {}"; }

// Differs from kSeededAt, so a done_at that was rewritten from the creation time would show up as
// a mismatch.
const char kDoneAt[] = "2026-09-03T10:00:00Z";

TEST(TaskBinTest, ArchiveAndRestoreToTheEndOfItsColumn) {
  TestSpace space;
  seed_card(space, {.id = "T0", .stage = "doing", .position = "a0", .done_at = kDoneAt});
  seed_card(space, {.id = "T1", .stage = "doing", .position = "a1"});
  must_ok(archive(space.conn, space.clock, "T0"));
  const std::string archived_at = field(space, "T0", "archived_at");
  // One clock reading serves both columns. Two separate readings could differ and break this
  // equality.
  EXPECT_EQ(archived_at, field(space, "T0", "updated_at"));
  // Archiving keeps the stage and the old key. The stage must survive because restore has no
  // column argument and puts the card back where the row says.
  EXPECT_EQ(field(space, "T0", "stage || ' ' || position"), "doing a0");
  EXPECT_EQ(testing::op_lines(space.conn), (Lines{lifecycle_set_line("T0", "archived_at", archived_at)}));
  EXPECT_EQ(must(repo::archived_tasks(space.conn)).size(), 1u);

  // Seeded after T0 went into the bin, so the key given by restore has to come from the column as
  // it is now. The last live key is a5 and the next one is a6, neither T0's old a0 nor the a2 that
  // would have followed T1.
  seed_card(space, {.id = "T2", .stage = "doing", .position = "a5"});
  must_ok(restore(space.conn, space.clock, "T0"));
  EXPECT_EQ(field(space, "T0", "archived_at"), "NULL");
  EXPECT_EQ(field(space, "T0", "position"), "a6");
  EXPECT_EQ(field(space, "T0", "done_at"), kDoneAt);
  auto lines = testing::op_lines(space.conn);
  // The first line is the archive op checked above. Restore adds two more in a fixed order:
  // archived_at is cleared first, then the new position is set.
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{lifecycle_set_line("T0", "archived_at", nullptr), lifecycle_set_line("T0", "position", "a6")}));
}

TEST(TaskBinTest, RestoreIntoAColumnDeletedMeanwhile) {
  TestSpace space;
  // The last argument makes this column a deleted one. Its own key a9 orders columns on the board
  // and plays no part in the keys of the cards inside it.
  task_testing::seed_column(space, "GONE", "a9", true);
  // A live card that still names the deleted column. Restore counts it as the end of that column,
  // so GBIN moves from a0 to a4, and the card is not sent to some other stage.
  seed_card(space, {.id = "G0", .stage = "GONE", .position = "a3"});
  seed_card(space, {.id = "GBIN", .stage = "GONE", .position = "a0", .archived_at = kSeededAt});
  must_ok(restore(space.conn, space.clock, "GBIN"));
  EXPECT_EQ(field(space, "GBIN", "stage || ' ' || position"), "GONE a4");
}

TEST(TaskBinTest, PurgeDeletesTheRowWithEverythingHangingOffItAndWritesOneTombstone) {
  TestSpace space;
  seed_card(space, {.id = "BIN", .archived_at = kSeededAt});
  task_testing::seed_topic(space, "TP", "标签", "a0");
  task_testing::seed_link(space, "BIN", "TP");
  // Written with plain SQL because the fixture has no helper for comments. born_device is read
  // from sync_meta, the same source that seed_card uses.
  testing::must_exec(space.conn,
                     "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
                     "('C0000000000000000000000001', 'BIN', '留言', '2026-09-03T00:00:00.000Z', "
                     "(SELECT value FROM sync_meta WHERE key = 'device_id'))");
  testing::must_exec(space.conn,
                     "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
                     "('IMG1', 'BIN', 1, x'89504E47', 'image/png', '2026-09-05T00:00:00Z')");
  must_ok(purge(space.conn, space.clock, "BIN"));
  // BIN is the only item in this space, so whole-table counts are enough: a leftover link, comment
  // or image would make its table's count nonzero.
  for (const char* table : {"items", "item_topic", "item_comment", "item_image"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(task_testing::count_rows(space, std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  // Only the link to the topic goes. The topic itself belongs to no single task and must outlive
  // the purge.
  EXPECT_EQ(task_testing::count_rows(space, "SELECT COUNT(*) FROM topics"), 1);
  // The rows removed along with the item get no ops of their own; one tombstone on the item stands
  // for them all.
  EXPECT_EQ(testing::op_lines(space.conn), (Lines{tombstone_line("BIN")}));
}

TEST(TaskBinTest, PurgeAllDeletesTheBinMostRecentlyDeletedFirst) {
  TestSpace space;
  // An empty bin is a success with a count of 0, not an error, and must leave the log empty.
  EXPECT_EQ(must(purge_all(space.conn, space.clock)), 0u);
  EXPECT_TRUE(testing::ops(space.conn).empty());

  seed_card(space, {.id = "OLDER", .archived_at = "2026-09-02T00:00:00Z"});
  // Seeded after OLDER but archived two days later, and in another column. The expected order
  // therefore follows archived_at descending, not insertion order, and the purge spans stages.
  seed_card(space, {.id = "NEWER", .stage = "doing", .archived_at = "2026-09-04T00:00:00Z"});
  seed_card(space, {.id = "LIVE"});
  seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
  // idea() takes only an id and a stage, so the bin time is set on the returned seed.
  CardSeed idea_in_bin = task_testing::idea("IDEA");
  idea_in_bin.archived_at = kSeededAt;
  seed_card(space, idea_in_bin);
  // Two of the five cards count: the tasks with archived_at set. The idea is in the bin as well,
  // yet purge_all passes over it just as purge refuses one.
  EXPECT_EQ(must(purge_all(space.conn, space.clock)), 2u);
  EXPECT_EQ(testing::op_lines(space.conn), (Lines{tombstone_line("NEWER"), tombstone_line("OLDER")}));
  // LIVE, SEALED and IDEA remain.
  EXPECT_EQ(task_testing::count_rows(space, "SELECT COUNT(*) FROM items"), 3);
}

TEST(TaskSealTest, SealOneAndUnsealToTheEndOfDone) {
  TestSpace space;
  seed_card(space, {.id = "CARD", .stage = "done", .position = "a0", .done_at = kDoneAt});
  must_ok(seal(space.conn, space.clock, "CARD"));
  const std::string sealed_at = field(space, "CARD", "sealed_at");
  // Sealing stamps sealed_at and updated_at with the same time, as archiving does with its own
  // column.
  EXPECT_EQ(sealed_at, field(space, "CARD", "updated_at"));
  EXPECT_EQ(testing::op_lines(space.conn), (Lines{lifecycle_set_line("CARD", "sealed_at", sealed_at)}));
  auto book = must(repo::sealed_tasks(space.conn));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].id, "CARD");
  // A sealed card keeps its stage but must drop out of the board listing, so the listing cannot
  // select by stage alone.
  EXPECT_TRUE(must(repo::list_tasks(space.conn)).empty());

  // Whatever key it had, it comes back after every live card of done.
  seed_card(space, {.id = "D1", .stage = "done", .position = "a1"});
  // With D1 at a1 and D2 at a2, the end of the column is a3. CARD's old a0 would have put it
  // first.
  seed_card(space, {.id = "D2", .stage = "done", .position = "a2"});
  must_ok(unseal(space.conn, space.clock, "CARD"));
  EXPECT_EQ(field(space, "CARD", "sealed_at"), "NULL");
  EXPECT_EQ(field(space, "CARD", "position"), "a3");
  EXPECT_EQ(field(space, "CARD", "done_at"), kDoneAt);
  // Reads the order back through the repo, which confirms that a3 really sorts last and that the
  // unsealed card is listed again.
  EXPECT_EQ(must(repo::column_task_ids(space.conn, "done")), (Lines{"D1", "D2", "CARD"}));
  auto lines = testing::op_lines(space.conn);
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{lifecycle_set_line("CARD", "sealed_at", nullptr), lifecycle_set_line("CARD", "position", "a3")}));

  // Unsealed, it can go to the recycle bin.
  must_ok(archive(space.conn, space.clock, "CARD"));
}

TEST(TaskSealTest, SealAllSealsDoneInBoardOrderWithOneTime) {
  TestSpace space;
  EXPECT_EQ(must(seal_all(space.conn, space.clock)), 0u);
  EXPECT_TRUE(testing::ops(space.conn).empty());

  // D3 and D2 share the key a0, and D2 is inserted last. The expected order D2, D3, D1 therefore
  // shows position deciding first and the id breaking the tie, with insertion order ignored.
  seed_card(space, {.id = "D3", .stage = "done", .position = "a0"});
  seed_card(space, {.id = "D1", .stage = "done", .position = "a2"});
  seed_card(space, {.id = "D2", .stage = "done", .position = "a0"});
  // Zz sorts before a0 because uppercase letters precede lowercase ones in byte order. DBIN would
  // lead the batch if cards in the bin were not left out.
  seed_card(space, {.id = "DBIN", .stage = "done", .position = "Zz", .archived_at = kSeededAt});
  seed_card(space, {.id = "DOING", .stage = "doing"});
  EXPECT_EQ(must(seal_all(space.conn, space.clock)), 3u);
  // Read from one card and expected in all three op lines, so a batch that took a new time for
  // each card would fail.
  const std::string sealed_at = field(space, "D1", "sealed_at");
  EXPECT_EQ(testing::op_lines(space.conn),
            (Lines{lifecycle_set_line("D2", "sealed_at", sealed_at), lifecycle_set_line("D3", "sealed_at", sealed_at),
                   lifecycle_set_line("D1", "sealed_at", sealed_at)}));
  EXPECT_EQ(field(space, "DBIN", "sealed_at"), "NULL");
  EXPECT_EQ(field(space, "DOING", "sealed_at"), "NULL");
}

// All cases share one space. That works only because each refusal must leave the database as it
// was; a case that did write would alter the starting point of those after it.
TEST(TaskLifecycleTest, RefusalsChangeNothing) {
  TestSpace space;
  seed_card(space, {.id = "LIVE"});
  seed_card(space, {.id = "DOING", .stage = "doing"});
  seed_card(space, {.id = "BIN", .stage = "done", .archived_at = kSeededAt});
  seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
  CardSeed idea_in_bin = task_testing::idea("IDEA_BIN");
  idea_in_bin.archived_at = kSeededAt;
  seed_card(space, idea_in_bin);
  task_testing::seed_topic(space, "TP", "标签", "a0");
  // Gives SEALED a dependent row, so a purge that removed links before noticing the wrong state
  // would show in the snapshot.
  task_testing::seed_link(space, "SEALED", "TP");

  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string message;
  };
  auto& s = space;
  // One message covers a sealed card, a card already in the bin and an unknown id, since each of
  // them ends with 0 affected rows.
  const std::string del = "删除失败:只有活跃任务(未归档)可移入回收站,影响行数 0";
  const std::string not_in_bin = "还原失败:这条任务不在回收站,影响行数 0";
  const std::string no_purge = "彻底删除失败:这条任务不在回收站,影响行数 0";
  const std::string no_seal = "归档失败:只有「已完成」的任务可以归档,影响行数 0";
  const std::string no_unseal = "取消归档失败:这条任务不在归档里,影响行数 0";
  // Restore is the step that names an unknown id in a message of its own. An idea in the bin fails
  // there for another reason: restoring assigns a sort key, and an idea column must not have one.
  const Case cases[] = {
      {"archive a sealed task", [&] { return archive(s.conn, s.clock, "SEALED"); }, del},
      {"archive twice", [&] { return archive(s.conn, s.clock, "BIN"); }, del},
      {"archive an unknown id", [&] { return archive(s.conn, s.clock, "NOSUCH"); }, del},
      {"restore an unknown id", [&] { return restore(s.conn, s.clock, "NOSUCH"); },
       "还原失败:任务不存在:NOSUCH"},
      {"restore a live task", [&] { return restore(s.conn, s.clock, "DOING"); }, not_in_bin},
      {"restore a sealed task", [&] { return restore(s.conn, s.clock, "SEALED"); }, not_in_bin},
      {"restore an idea of the bin", [&] { return restore(s.conn, s.clock, "IDEA_BIN"); },
       "stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级"},
      {"purge a live task", [&] { return purge(s.conn, s.clock, "LIVE"); }, no_purge},
      {"purge a sealed task", [&] { return purge(s.conn, s.clock, "SEALED"); }, no_purge},
      {"purge an idea of the bin", [&] { return purge(s.conn, s.clock, "IDEA_BIN"); }, no_purge},
      {"seal a task of doing", [&] { return seal(s.conn, s.clock, "DOING"); }, no_seal},
      {"seal a task of the bin", [&] { return seal(s.conn, s.clock, "BIN"); }, no_seal},
      {"seal twice", [&] { return seal(s.conn, s.clock, "SEALED"); }, no_seal},
      {"unseal a live task", [&] { return unseal(s.conn, s.clock, "LIVE"); }, no_unseal},
      {"unseal a task of the bin", [&] { return unseal(s.conn, s.clock, "BIN"); }, no_unseal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call has to stay inside the macro, which takes its first snapshot before evaluating it.
    // Storing the result beforehand would compare two snapshots taken after the call.
    EXPECT_REFUSED_UNCHANGED(space, c.call(), c.message);
  }
}

TEST(TaskLifecycleTest, DoneAtSurvivesEveryStepOfTheLifecycle) {
  TestSpace space;
  seed_card(space, {.id = "CARD", .stage = "done", .done_at = kDoneAt});
  // The order matters, as each step needs the state left by the one before: only a live card can
  // be sealed or archived, only a sealed one unsealed, only one in the bin restored. The second
  // seal checks that a card which has been through the bin can be sealed again.
  const std::vector<std::function<Status()>> steps = {
      [&] { return seal(space.conn, space.clock, "CARD"); },
      [&] { return unseal(space.conn, space.clock, "CARD"); },
      [&] { return archive(space.conn, space.clock, "CARD"); },
      [&] { return restore(space.conn, space.clock, "CARD"); },
      [&] { return seal(space.conn, space.clock, "CARD"); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    must_ok(steps[i]());
    EXPECT_EQ(field(space, "CARD", "done_at"), kDoneAt);
  }
  // Checks done_at once more through the repo's reading of sealed tasks, not just in the raw
  // column.
  EXPECT_EQ(must(repo::sealed_tasks(space.conn))[0].done_at, std::optional<std::string>(kDoneAt));
}

}  // namespace
}  // namespace quorvel::task
