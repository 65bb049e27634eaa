/*
 * Runs the local op writers on a seeded database and compares the log they leave, line by line,
 * with the expected ops. The create and set writers get no values as arguments and read them from
 * the tables, so the rows must be there first. Success, read failure and unknown field names are
 * tested apart: the first two come back as a Status, the last is thrown as a Bug. A failure does
 * not take back ops appended earlier in the same call; that is left to the caller's transaction.
 */
#include "oplog/writers.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/bug.h"
#include "support/test_space.h"

namespace quorvel::oplog {
namespace {

using testing::TestSpace;

// Rows every writer case can read back: an idea, a task, a topic, a comment,
// a custom column, an image, the space profile and a device row.
void seed_rows(TestSpace& space) {
  // A scalar subquery pasted into the INSERTs below, so born_device is the id stored in this very
  // space, the same one with_device later puts into the expected lines.
  const std::string dev = "(SELECT value FROM sync_meta WHERE key = 'device_id')";
  // Position, priority and due date are left out, so the birth snapshot has to write all three as
  // null. The quotes in the content must come out escaped in the payload.
  testing::must_exec(space.conn,
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "VALUES ('IDEA', '想法 \"引号\"', 'inbox', '2026-09-01T08:00:00Z', '2026-09-01T08:00:00Z', "
      "'inbox', " + dev + ")");
  // The odd fraction .5Z must reach the payload unchanged, which shows that timestamps are copied
  // as text and not formatted again.
  testing::must_exec(space.conn,
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device, "
      "position, priority, due_on) VALUES ('TASK', '任务', 'todo', '2026-09-01T09:00:00.5Z', "
      "'2026-09-01T09:00:00.5Z', 'todo', " + dev + ", 'a0', 2, '2026-09-30')");
  // Position and kind are set here but do not belong to the birth payload of a topic, which
  // carries just created_at and title.
  testing::must_exec(space.conn,
      "INSERT INTO topics (id, title, created_at, updated_at, position, kind) "
      "VALUES ('TOPIC', '读书', '2026-09-02T00:00:00Z', '2026-09-02T00:00:00Z', 'a0', 'project')");
  testing::must_exec(space.conn,
      "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
      "('C0000000000000000000000001', 'TASK', '留言', '2026-09-03T00:00:00.000Z', " + dev + ")");
  // The integer 0 in system has to become the JSON value false in the payload; the seeded inbox
  // column covers true.
  testing::must_exec(space.conn,
      "INSERT INTO board_column (id, title, kind, system, position, created_at) "
      "VALUES ('COL1', '评审', 'task', 0, 'a6', '2026-09-04T00:00:00.000Z')");
  // The blob is eight bytes long. image_add must report that length and the SHA-256 of these
  // bytes, so changing the blob means changing the expected digest too.
  testing::must_exec(space.conn,
      "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
      "('IMG1', 'TASK', 3, x'89504E470D0A1A0A', 'image/png', '2026-09-05T00:00:00Z')");
  testing::must_exec(space.conn, "INSERT INTO space_profile (key, name) VALUES ('profile', '工作')");
  // The row exists and its alias is NULL, which is sent as null. A device with no row at all is a
  // read failure instead, tested further down.
  testing::must_exec(space.conn,
      "INSERT INTO device_profile (device_id, alias) VALUES ('01HZZZZZZZZZZZZZZZZZZZZZZA', NULL)");
}

// One call on a seeded space and the complete log it must leave, one line per op in log order. An
// empty list asserts that nothing was appended.
struct WriterCase {
  const char* name;
  std::function<Status(TestSpace&)> write;
  // "{add1}", "{add2}" and so on stand for the op ids of the link_add ops, counted from 1 in log
  // order.
  std::vector<std::string> expected;  // "{dev}" stands for this device's id
};

// Replaces every mark, 5 being the length of "{dev}". Each search starts again at the front of the
// line, so the loop ends only because a device id does not contain the mark itself.
std::string with_device(std::string line, const std::string& dev) {
  for (size_t at = line.find("{dev}"); at != std::string::npos; at = line.find("{dev}")) {
    line.replace(at, 5, dev);
  }
  return line;
}

TEST(OpWritersTest, EachWriterAppendsExactlyItsOps) {
  const WriterCase cases[] = {
      {"idea birth snapshot",
       [](TestSpace& s) { return item_create(s.conn, s.clock, "IDEA"); },
       {R"(item IDEA create {"born_device":"{dev}","born_stage":"inbox","content":"想法 \"引号\"","created_at":"2026-09-01T08:00:00Z","due_on":null,"position":null,"priority":null,"stage":"inbox"})"}},
      {"task birth snapshot",
       [](TestSpace& s) { return item_create(s.conn, s.clock, "TASK"); },
       {R"(item TASK create {"born_device":"{dev}","born_stage":"todo","content":"任务","created_at":"2026-09-01T09:00:00.5Z","due_on":"2026-09-30","position":"a0","priority":2,"stage":"todo"})"}},
      {"topic birth snapshot",
       [](TestSpace& s) { return topic_create(s.conn, s.clock, "TOPIC"); },
       {R"(topic TOPIC create {"created_at":"2026-09-02T00:00:00Z","title":"读书"})"}},
      {"comment birth snapshot",
       [](TestSpace& s) { return comment_create(s.conn, s.clock, "C0000000000000000000000001"); },
       {R"(comment C0000000000000000000000001 create {"born_device":"{dev}","content":"留言","created_at":"2026-09-03T00:00:00.000Z","item_id":"TASK"})"}},
      {"custom column birth snapshot",
       [](TestSpace& s) { return board_column_create(s.conn, s.clock, "COL1"); },
       {R"(board_column COL1 create {"created_at":"2026-09-04T00:00:00.000Z","kind":"task","position":"a6","system":false,"title":"评审"})"}},
      {"system column is system true",
       [](TestSpace& s) { return board_column_create(s.conn, s.clock, "inbox"); },
       {R"(board_column inbox create {"created_at":"2026-08-24T00:00:00.000Z","kind":"idea","position":"a0","system":true,"title":"未归类"})"}},
      {"item fields, one op each, in the order given",
       [](TestSpace& s) { return item_set(s.conn, s.clock, "TASK", {"stage", "position", "priority", "due_on", "sealed_at"}); },
       {R"(item TASK set_field {"field":"stage","value":"todo"})",
        R"(item TASK set_field {"field":"position","value":"a0"})",
        R"(item TASK set_field {"field":"priority","value":2})",
        R"(item TASK set_field {"field":"due_on","value":"2026-09-30"})",
        R"(item TASK set_field {"field":"sealed_at","value":null})"}},
      {"no fields, no ops",
       [](TestSpace& s) { return item_set(s.conn, s.clock, "TASK", {}); },
       {}},
      {"topic colour without colour is null",
       [](TestSpace& s) { return topic_set(s.conn, s.clock, "TOPIC", {"color", "kind", "title"}); },
       {R"(topic TOPIC set_field {"field":"color","value":null})",
        R"(topic TOPIC set_field {"field":"kind","value":"project"})",
        R"(topic TOPIC set_field {"field":"title","value":"读书"})"}},
      {"column title and position",
       [](TestSpace& s) { return board_column_set(s.conn, s.clock, "COL1", {"title", "position"}); },
       {R"(board_column COL1 set_field {"field":"title","value":"评审"})",
        R"(board_column COL1 set_field {"field":"position","value":"a6"})"}},
      {"space name register",
       [](TestSpace& s) { return space_set_name(s.conn, s.clock); },
       {R"(space profile set_field {"field":"name","value":"工作"})"}},
      {"cleared device alias is null",
       [](TestSpace& s) { return device_set_alias(s.conn, s.clock, "01HZZZZZZZZZZZZZZZZZZZZZZA"); },
       {R"(device 01HZZZZZZZZZZZZZZZZZZZZZZA set_field {"field":"alias","value":null})"}},
      {"tombstones carry an empty object, images their item",
       [](TestSpace& s) -> Status {
         QV_TRY(item_tombstone(s.conn, s.clock, "IDEA"));
         QV_TRY(topic_tombstone(s.conn, s.clock, "TOPIC"));
         QV_TRY(board_column_tombstone(s.conn, s.clock, "COL1"));
         // The item id is passed in by the caller here, whereas image_add finds it in the image
         // row.
         return image_tombstone(s.conn, s.clock, "IMG1", "TASK");
       },
       {"item IDEA tombstone {}", "topic TOPIC tombstone {}", "board_column COL1 tombstone {}",
        R"(image IMG1 image_tombstone {"item_id":"TASK"})"}},
      {"link remove observes every add, including cancelled ones",
       [](TestSpace& s) -> Status {
         QV_TRY(link_remove(s.conn, s.clock, "TASK", "TOPIC"));  // nothing observed yet
         QV_TRY(link_add(s.conn, s.clock, "TASK", "TOPIC"));
         // One add is in the log by now, so observed is [add1].
         QV_TRY(link_remove(s.conn, s.clock, "TASK", "TOPIC"));
         QV_TRY(link_add(s.conn, s.clock, "TASK", "TOPIC"));
         // The first add was already observed by the previous remove, yet it is listed again:
         // observed holds both adds, oldest first, and not just the one that is still in force.
         return link_remove(s.conn, s.clock, "TASK", "TOPIC");
       },
       {R"(link TASK:TOPIC link_remove {"item_id":"TASK","observed":[],"topic_id":"TOPIC"})",
        R"(link TASK:TOPIC link_add {"item_id":"TASK","topic_id":"TOPIC"})",
        R"(link TASK:TOPIC link_remove {"item_id":"TASK","observed":["{add1}"],"topic_id":"TOPIC"})",
        R"(link TASK:TOPIC link_add {"item_id":"TASK","topic_id":"TOPIC"})",
        R"(link TASK:TOPIC link_remove {"item_id":"TASK","observed":["{add1}","{add2}"],"topic_id":"TOPIC"})"}},
      {"image metadata and digest of the stored bytes",
       [](TestSpace& s) { return image_add(s.conn, s.clock, "IMG1"); },
       {R"(image IMG1 image_add {"bytes":8,"item_id":"TASK","mime":"image/png","seq":3,"sha256":"4c4b6a3be1314ab86138bef4314dde022e600960d8689a2c8f8631802d20dab6"})"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new space for each case keeps ops of one case out of the next and lets origin_seq start at
    // 1 again.
    TestSpace space;
    seed_rows(space);
    Status s = c.write(space);
    ASSERT_TRUE(s.ok()) << s.error().message;
    // Read after the write, since the op ids that replace the add marks do not exist before it.
    auto rows = testing::ops(space.conn);
    std::vector<std::string> expected;
    for (const auto& line : c.expected) {
      std::string filled = with_device(line, space.clock.device_id);
      // Link adds are named by the op ids they got.
      int add = 0;
      // Numbers the link_add ops as they appear in the log. In the link case the ops are remove,
      // add, remove, add, remove, so the second op fills {add1} and the fourth {add2}.
      for (const auto& op : rows) {
        if (op.kind != "link_add") continue;
        std::string mark = "{add" + std::to_string(++add) + "}";
        for (size_t at = filled.find(mark); at != std::string::npos; at = filled.find(mark)) {
          filled.replace(at, mark.size(), op.op_id);
        }
      }
      expected.push_back(filled);
    }
    // Comparing the whole lists catches an extra op as well as a missing or reordered one.
    EXPECT_EQ(testing::op_lines(space.conn), expected);
    // Sequence numbers start at 1 and rise by one per op without gaps: the five link ops get 1 to
    // 5. This also shows that seeding the rows logged nothing.
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].origin_seq, static_cast<int64_t>(i + 1));
    }
  }
}

// Each writer here has to read its row before it appends, so a failed read leaves the log empty.
// The message is compared in full because it names the row or field that could not be read. The
// done_at case fails on an existing row whose value is NULL, while the same NULL in sealed_at is a
// legal value and is sent.
TEST(OpWritersTest, ReadFailuresNameTheRowAndAppendNothing) {
  struct Case {
    const char* name;
    std::function<Status(TestSpace&)> write;
    const char* expected;
  } cases[] = {
      {"item not yet inserted", [](TestSpace& s) { return item_create(s.conn, s.clock, "NOPE"); },
       "读取条目出生快照失败(NOPE):Query returned no rows"},
      {"topic not yet inserted", [](TestSpace& s) { return topic_create(s.conn, s.clock, "NOPE"); },
       "读取标签出生快照失败(NOPE):Query returned no rows"},
      {"comment not yet inserted", [](TestSpace& s) { return comment_create(s.conn, s.clock, "NOPE"); },
       "读取留言出生快照失败(NOPE):Query returned no rows"},
      {"column not yet inserted", [](TestSpace& s) { return board_column_create(s.conn, s.clock, "NOPE"); },
       "读取看板列出生快照失败(NOPE):Query returned no rows"},
      {"done_at is never sent as null",
       [](TestSpace& s) { return item_set(s.conn, s.clock, "TASK", {"done_at"}); },
       "读取条目字段 done_at 失败(TASK):Invalid column type Null at index: 0, name: done_at"},
      {"topic field of a missing topic",
       [](TestSpace& s) { return topic_set(s.conn, s.clock, "NOPE", {"title"}); },
       "读取标签字段 title 失败(NOPE):Query returned no rows"},
      {"column field of a missing column",
       [](TestSpace& s) { return board_column_set(s.conn, s.clock, "NOPE", {"title"}); },
       "读取看板列字段 title 失败(NOPE):Query returned no rows"},
      {"device without a row",
       [](TestSpace& s) { return device_set_alias(s.conn, s.clock, "01HZZZZZZZZZZZZZZZZZZZZZZB"); },
       "读取设备别名失败(编排层应先落行):Query returned no rows"},
      {"image without a row", [](TestSpace& s) { return image_add(s.conn, s.clock, "NOPE"); },
       "读取配图元数据失败(NOPE):Query returned no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    seed_rows(space);
    Status s = c.write(space);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.expected);
    // Holds because each case fails on its first read. With a longer field list, ops for the
    // fields before the failing one stay in the log, as the next test shows.
    EXPECT_TRUE(testing::ops(space.conn).empty());
  }

  // Not seeded on purpose: seed_rows inserts the profile row that has to be missing here.
  TestSpace space;
  auto no_profile = space_set_name(space.conn, space.clock);
  ASSERT_FALSE(no_profile.ok());
  EXPECT_EQ(no_profile.error().message, "读取空间名失败(编排层应先落行):Query returned no rows");
}

TEST(OpWritersTest, AFailureMidListReturnsAtOnce) {
  TestSpace space;
  seed_rows(space);
  // TASK has no done_at, so the second field fails after the first was written. The position field
  // would succeed alone, so an op for it would show that the writer went on after the error.
  Status s = item_set(space.conn, space.clock, "TASK", {"stage", "done_at", "position"});
  ASSERT_FALSE(s.ok());
  // The stage op was appended before the failure; the caller's rollback undoes it.
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(item TASK set_field {"field":"stage","value":"todo"})"}));
}

// Each name tried is a real column of its table, so the writers accept a fixed set of fields and
// not whatever the table holds. The sets differ by entity: kind can be set on a topic but not on a
// board column.
TEST(OpWritersTest, UnknownFieldsAreProgrammingErrors) {
  // One space serves all the cases, since none of them may write; the check after the loop covers
  // them together.
  TestSpace space;
  seed_rows(space);
  struct Case {
    std::function<Status()> write;
    const char* expected;
  } cases[] = {
      {[&] { return item_set(space.conn, space.clock, "TASK", {"born_device"}); },
       "item set_field 不认识的字段(必是 bug):born_device"},
      {[&] { return topic_set(space.conn, space.clock, "TOPIC", {"created_at"}); },
       "topic set_field 不认识的字段(必是 bug):created_at"},
      {[&] { return board_column_set(space.conn, space.clock, "COL1", {"kind"}); },
       "board_column set_field 不认识的字段(必是 bug):kind"},
  };
  for (const auto& c : cases) {
    try {
      (void)c.write();
      // Reached only if the call returns normally, whatever Status it gives; a failed Status is
      // not enough here.
      ADD_FAILURE() << "no Bug raised for " << c.expected;
    } catch (const Bug& bug) {
      EXPECT_STREQ(bug.what(), c.expected);
    }
  }
  EXPECT_TRUE(testing::ops(space.conn).empty());
}

}  // namespace
}  // namespace quorvel::oplog
