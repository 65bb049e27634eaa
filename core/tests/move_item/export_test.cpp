/*
 * Checks what leaves a space when an item is about to be moved: the column it will land in, the
 * package built for it, the refusals that stop the move, and the fingerprint that later tells
 * whether the item changed. The tests build an item in a throwaway space, call the export or the
 * fingerprint reader, and compare the answer with literal values. Several also take a database
 * snapshot before and after, because exporting must write nothing and leave no transaction open.
 * Order matters in the setups: rows are prepared first, then the snapshot is taken, then the call
 * under test runs.
 */
#include "move_item/export.h"

#include <gtest/gtest.h>

#include <functional>

#include "comments/comments.h"
#include "images/images.h"
#include "move_item/fingerprint.h"
#include "move_item/move_fixture.h"
#include "move_item/readers.h"
#include "repo/topics.h"

namespace quorvel::move_item {
namespace {

using quorvel::testing::must_exec;
using quorvel::testing::snapshot;
using testing::add_custom_column;
using testing::add_item;
using testing::add_task;
using testing::add_topic;
using testing::announce_image_from_peer;
using testing::attach;
using testing::export_package;
using testing::image_row;
using testing::ItemSpec;
using testing::link;
using testing::TestSpace;

// Serves both as the size of a test image and as the limit handed to export_item, so the size
// check can be tried with one MiB of data instead of the full default bound.
constexpr int64_t kMiB = 1024 * 1024;

TEST(TargetStageForTest, IdeasKeepTheirPlaceTasksStartInTodo) {
  struct Case {
    std::string stage, kind, expected;
  };
  const Case cases[] = {
      {"inbox", "idea", "inbox"},
      {"filed", "idea", "filed"},
      {"todo", "task", "todo"},
      {"doing", "task", "todo"},
      {"confirming", "task", "todo"},
      {"done", "task", "todo"},
      {"01J0CUSTOMCOLUMN000000000", "task", "todo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(target_stage_for(c.stage, c.kind).value(), c.expected);
  }
}

// Both strings are compared exactly, case included: inbox/idea is accepted above, but Inbox/idea
// and inbox/Idea are refused. A refusal comes back as an error value that names the stage first
// and the kind second.
TEST(TargetStageForTest, RefusesPairsAHealthyDatabaseCannotHold) {
  struct Case {
    std::string stage, kind;
  };
  const Case cases[] = {
      {"todo", "idea"},  {"Inbox", "idea"}, {"inbox", "Idea"},
      {"inbox", "Task"}, {"", ""},          {"inbox", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + "/" + c.kind);
    auto target = target_stage_for(c.stage, c.kind);
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().message, "条目的列身份自相矛盾:列「" + c.stage + "」的 kind 是「" +
                                          c.kind + "」,这个组合在健康的库里不可能出现,拒绝移动");
  }
}

// Here the kind is not given by the test but looked up by the export from the item's column, so
// this covers the path from the stored stage through the column to the target.
TEST(ExportTest, TargetColumnFollowsTheSourceColumn) {
  TestSpace space;
  std::string custom = add_custom_column(space);
  std::string deleted = add_custom_column(space, "已删的列");
  struct Case {
    std::string name, stage, kind, target;
    // Ideas are stored without a position and tasks with one, so the cases have to supply
    // whichever form suits their column.
    std::optional<std::string> position;
  };
  std::vector<Case> cases = {
      {"inbox idea", "inbox", "idea", "inbox", std::nullopt},
      {"filed idea", "filed", "idea", "filed", std::nullopt},
      {"todo", "todo", "task", "todo", "a0"},
      {"doing", "doing", "task", "todo", "a0"},
      {"confirming", "confirming", "task", "todo", "a0"},
      {"done", "done", "task", "todo", "a0"},
      {"custom column", custom, "task", "todo", "a0"},
      {"deleted custom column", deleted, "task", "todo", "a0"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ItemSpec spec;
    spec.stage = c.stage;
    spec.position = c.position;
    ids.push_back(add_item(space, spec));
  }
  testing::tombstone_column_as_replay(space, deleted);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto package = export_package(space, ids[i]);
    EXPECT_EQ(package->stage, cases[i].stage);
    EXPECT_EQ(package->kind, cases[i].kind);
    EXPECT_EQ(package->target_stage, cases[i].target);
  }
}

TEST(ExportTest, PackageCarriesTheItemItsTopicsImagesAndComments) {
  TestSpace space;
  ItemSpec spec;
  spec.stage = "done";
  // The text names images 1 and 3 only. Image 2 is removed further down, and a mention of it would
  // turn the export into a dangling reference answer instead of a package.
  spec.content = "见图1和图3";
  spec.position = "a0";
  spec.due_on = "2026-10-01";
  spec.priority = 3;
  std::string item = add_item(space, spec);
  must_exec(space.conn,
            "UPDATE items SET done_at = '2026-09-20T10:00:00Z' WHERE id = '" + item + "'");
  std::string reading = add_topic(space, "读书");
  std::string work = add_topic(space, "工作");
  link(space, item, reading);
  link(space, item, work);
  std::string first = attach(space, item, "abc", "image/png");
  std::string second = attach(space, item, "second", "image/gif");
  // These bytes are not valid UTF-8, so an export that treated image data as text would fail the
  // byte comparison below.
  std::string third = attach(space, item, "\xff\xd8\xff", "image/jpeg");
  // Removing the middle image leaves a gap: the remaining images keep numbers 1 and 3, because the
  // text refers to them by number and renumbering would point it at the wrong picture.
  ASSERT_TRUE(images::remove(space.conn, space.clock, second).ok());
  std::string c1 = testing::comment(space, item, "第一条");
  std::string c2 = testing::comment(space, item, "second");
  // Another item's rows never travel with this one.
  std::string other = add_task(space, "todo");
  attach(space, other, "other");
  testing::comment(space, other, "别的");
  // Taken once the setup is finished, so a difference found after the export can only come from
  // the export itself.
  auto before = snapshot(space.conn);

  auto package = export_package(space, item);

  EXPECT_FALSE(space.conn.in_transaction());
  EXPECT_EQ(snapshot(space.conn), before);
  EXPECT_EQ(package->item_id, item);
  EXPECT_EQ(package->content, "见图1和图3");
  EXPECT_EQ(package->target_stage, "todo");
  EXPECT_EQ(package->created_at, "2026-09-01T08:00:00.123Z");
  EXPECT_EQ(package->due_on, std::optional<std::string>("2026-10-01"));
  EXPECT_EQ(package->priority, std::optional<int64_t>(3));
  EXPECT_EQ(package->done_at, std::optional<std::string>("2026-09-20T10:00:00Z"));

  std::vector<TopicRef> topics = {{reading, "读书"}, {work, "工作"}};
  // Topics are expected in ascending id order. The order in which the two ids sort is not assumed,
  // so the expected list is sorted the same way before comparing.
  std::sort(topics.begin(), topics.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(package->topics, topics);

  ASSERT_EQ(package->images.size(), 2u);
  EXPECT_EQ(package->images[0].seq, 1);
  EXPECT_EQ(package->images[0].mime, "image/png");
  EXPECT_EQ(package->images[0].data, (std::vector<unsigned char>{'a', 'b', 'c'}));
  EXPECT_EQ(package->images[1].seq, 3);
  EXPECT_EQ(package->images[1].mime, "image/jpeg");
  EXPECT_EQ(package->images[1].data, (std::vector<unsigned char>{0xff, 0xd8, 0xff}));

  // Ascending comment id (ULIDs of one millisecond are in no particular order).
  std::vector<std::pair<std::string, std::string>> by_id = {{c1, "第一条"}, {c2, "second"}};
  std::sort(by_id.begin(), by_id.end());
  ASSERT_EQ(package->comments.size(), 2u);
  EXPECT_EQ(package->comments[0].content, by_id[0].second);
  EXPECT_EQ(package->comments[1].content, by_id[1].second);
  // The full form with milliseconds has 24 characters, as in 2026-09-01T08:00:00.123Z. The import
  // refuses a comment whose time is only a date, so the package must carry this form.
  EXPECT_EQ(package->comments[0].created_at.size(), 24u);

  const Fingerprint& fp = package->fingerprint;
  EXPECT_EQ(fp.content, package->content);
  EXPECT_EQ(fp.stage, "done");
  EXPECT_EQ(fp.kind, "task");
  EXPECT_EQ(fp.archived_at, std::nullopt);
  EXPECT_EQ(fp.done_at, package->done_at);
  EXPECT_EQ(fp.topics, topics);
  // The counter is 3 although only two images remain, since it records the highest number given
  // out and not how many images there are.
  EXPECT_EQ(fp.image_counter, std::optional<int64_t>(3));
  // Images are recorded by id, number, type, byte length and SHA-256 instead of their bytes. The
  // first digest is that of the three bytes abc.
  EXPECT_EQ(fp.images, (std::vector<ImageDigest>{
                           {first, 1, "image/png", 3,
                            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                           {third, 3, "image/jpeg", 3,
                            "6e568e1f67fba258184c78181539e5e8fdee447e49bb706fc0ea34fbf12336a5"}}));
  ASSERT_EQ(fp.comments.size(), 2u);
  EXPECT_EQ(fp.comments[0].id, by_id[0].first);
  EXPECT_EQ(fp.comments[1].id, by_id[1].first);
  // The two comments may sort either way, so the index is picked by text. If the comment reading
  // second has the smaller id, it is entry 0 and the Chinese one is entry 1; otherwise the two
  // swap.
  const CommentDigest& ascii = fp.comments[by_id[0].second == "second" ? 0 : 1];
  const CommentDigest& cjk = fp.comments[by_id[0].second == "second" ? 1 : 0];
  // Sizes count bytes, not characters, so the six ASCII letters give 6.
  EXPECT_EQ(ascii.size, 6);
  EXPECT_EQ(ascii.sha256, "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4");
  EXPECT_EQ(cjk.size, 9);  // three CJK characters, three bytes each
  EXPECT_EQ(ascii.created_at.size(), 24u);
  // The fingerprint inside the package must equal one read on its own, or finalizing would find a
  // difference in an item nobody touched.
  EXPECT_EQ(fp, read_fingerprint(space.conn, item).value());
}

// Separates absent from zero: an item that never had an image has no counter at all, whereas one
// whose images were deleted keeps its count.
TEST(ExportTest, BareItemHasEmptyListsAndNoCounterUntilANumberIsGiven) {
  TestSpace space;
  std::string item = add_item(space, ItemSpec{});
  auto bare = export_package(space, item);
  EXPECT_TRUE(bare->topics.empty());
  EXPECT_TRUE(bare->images.empty());
  EXPECT_TRUE(bare->comments.empty());
  EXPECT_EQ(bare->due_on, std::nullopt);
  EXPECT_EQ(bare->priority, std::nullopt);
  EXPECT_EQ(bare->done_at, std::nullopt);
  EXPECT_EQ(bare->fingerprint.image_counter, std::nullopt);

  // All images deleted: the counter still says how far numbering went.
  std::string a = attach(space, item, "a");
  std::string b = attach(space, item, "b");
  // Deleting removes the images but not the numbers they used. The two images had 1 and 2, so the
  // counter still reads 2 once both are gone.
  ASSERT_TRUE(images::remove(space.conn, space.clock, a).ok());
  ASSERT_TRUE(images::remove(space.conn, space.clock, b).ok());
  auto emptied = export_package(space, item);
  EXPECT_TRUE(emptied->images.empty());
  EXPECT_TRUE(emptied->fingerprint.images.empty());
  EXPECT_EQ(emptied->fingerprint.image_counter, std::optional<int64_t>(2));
}

// Folds the error and the three possible outcomes into one string, so a table of cases can compare
// a single value. Dangling numbers are appended in the order the export returns them: references
// to 10, 3 and 3 again read as dangling 3 10, which shows duplicates dropped and numeric order,
// not text order.
std::string outcome_text(const Result<ExportOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message;
  if (std::holds_alternative<std::unique_ptr<MovePackage>>(*outcome)) return "package";
  if (auto* pending = std::get_if<ImagesPending>(&*outcome)) {
    return "images pending " + std::to_string(pending->count);
  }
  std::string text = "dangling";
  // Reached only when the other two alternatives have been ruled out. An outcome type added later
  // would make std::get throw here instead of being reported under a wrong name.
  for (int64_t seq : std::get<DanglingRefs>(*outcome).seqs) text += " " + std::to_string(seq);
  return text;
}

// Each case builds one item in a fresh space and names the export's answer.
TEST(ExportTest, RefusalsAndOutcomesInTheirOrderOfPrecedence) {
  struct Case {
    const char* name;
    // Runs inside the loop with that round's own space. Some of the lambdas capture item_with by
    // reference, which holds because they are called before this test returns.
    std::function<std::string(TestSpace&)> make;  // returns the item id to export
    std::string expected;
  };
  auto item_with = [](TestSpace& s, const std::string& content) {
    ItemSpec spec;
    spec.content = content;
    return add_item(s, spec);
  };
  // The early cases often satisfy several conditions at once, and the expected text shows which is
  // reported. The last ones fix how references are read: a fullwidth digit or a number too large
  // for 64 bits is no reference at all, while the marker at the end of a longer word still counts.
  const Case cases[] = {
      {"no such item", [](TestSpace&) { return clock::new_ulid(); }, "error: 条目不存在"},
      {"recycle bin wins over missing images and dangling references",
       [&](TestSpace& s) {
         std::string id = item_with(s, "图9");
         // The item now has an image without bytes and also mentions image 9, which does not
         // exist. Both would normally be reported, but being archived must be reported first.
         announce_image_from_peer(s, id, 1);
         must_exec(s.conn,
                   "UPDATE items SET archived_at = '2026-09-02T00:00:00Z' WHERE id = '" + id + "'");
         return id;
       },
       "error: 回收站/成就归档中的条目不能移动(史实轴,先还原)"},
      {"sealed task",
       [](TestSpace& s) {
         std::string id = add_task(s, "done", "图4");
         must_exec(s.conn,
                   "UPDATE items SET sealed_at = '2026-09-02T00:00:00Z' WHERE id = '" + id + "'");
         return id;
       },
       "error: 回收站/成就归档中的条目不能移动(史实轴,先还原)"},
      {"stage naming no column",
       [&](TestSpace& s) {
         std::string id = item_with(s, "图9");
         // With foreign keys enforced, SQLite would reject a stage that names no column.
         // Enforcement is switched off for this single update and restored before the export runs.
         must_exec(s.conn, "PRAGMA foreign_keys = OFF");
         must_exec(s.conn, "UPDATE items SET stage = 'ghost' WHERE id = '" + id + "'");
         must_exec(s.conn, "PRAGMA foreign_keys = ON");
         return id;
       },
       "error: 条目的列身份自相矛盾:条目指着一个不存在的列「ghost」,拒绝移动"},
      {"idea column that is neither inbox nor filed",
       [](TestSpace& s) {
         // The column exists and its kind is a legal one, so the lookup succeeds. The refusal
         // comes from the pair: an idea may only stand in inbox or filed.
         must_exec(s.conn,
                   "INSERT INTO board_column (id, title, kind, system, position, created_at) "
                   "VALUES ('odd', '怪列', 'idea', 1, 'a9', '2026-09-04T00:00:00.000Z')");
         ItemSpec spec;
         spec.stage = "odd";
         return add_item(s, spec);
       },
       "error: 条目的列身份自相矛盾:列「odd」的 kind "
       "是「idea」,这个组合在健康的库里不可能出现,拒绝移动"},
      {"missing bytes without any reference",
       [&](TestSpace& s) {
         std::string id = item_with(s, "没有引用");
         // The text mentions no image, yet the export waits. An image whose bytes have not arrived
         // blocks the move whether or not it is referenced, since the package could not carry it.
         announce_image_from_peer(s, id, 1);
         return id;
       },
       "images pending 1"},
      {"missing bytes win over dangling references",
       [&](TestSpace& s) {
         std::string id = item_with(s, "图5");
         // Two images lack bytes while the text has one reference, so the expected 2 shows that
         // the count is of missing images and not of references.
         announce_image_from_peer(s, id, 1);
         announce_image_from_peer(s, id, 2);
         return id;
       },
       "images pending 2"},
      {"a gap between images",
       [&](TestSpace& s) {
         std::string id = item_with(s, "图1 图2 图3");
         // image_row places an image under a chosen number, so the gap at 2 needs no deletion.
         image_row(s, id, 1);
         image_row(s, id, 3);
         return id;
       },
       "dangling 2"},
      {"repeats, ascending", [&](TestSpace& s) { return item_with(s, "图10,图3,又是图3"); },
       "dangling 3 10"},
      {"leading zeros",
       [&](TestSpace& s) {
         // The digits are read as a number, so 007 refers to image 7 and the reference is
         // satisfied.
         std::string id = item_with(s, "图007");
         image_row(s, id, 7);
         return id;
       },
       "package"},
      {"number zero is never an image", [&](TestSpace& s) { return item_with(s, "图0"); },
       "dangling 0"},
      {"marker without ASCII digits",
       [&](TestSpace& s) { return item_with(s, "图x 图 图１ 图99999999999999999999"); }, "package"},
      {"marker inside a longer word", [&](TestSpace& s) { return item_with(s, "看地图1"); },
       "dangling 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    std::string id = c.make(space);
    // Must follow make, which writes the item. Refusals and packages alike are held to leaving the
    // database as it was.
    auto before = snapshot(space.conn);
    EXPECT_EQ(outcome_text(export_item(space.conn, id)), c.expected);
    EXPECT_FALSE(space.conn.in_transaction());
    EXPECT_EQ(snapshot(space.conn), before);
  }
}

TEST(ExportTest, ImagesOverTheBoundAreRefusedBeforeTheirBytesAreRead) {
  // Ties the default bound to the limit for a single image: eight images of the largest permitted
  // size still fit. Changing either constant alone stops the build here.
  static_assert(MAX_MOVE_IMAGE_BYTES == 8 * static_cast<int64_t>(images::MAX_IMAGE_BYTES));
  TestSpace space;
  ItemSpec spec;
  spec.content = "图1 图2 图9";  // dangling 9: the bound is checked first
  std::string item = add_item(space, spec);
  image_row(space, item, 1, std::string(static_cast<size_t>(kMiB), 'a'));
  image_row(space, item, 2, "b");

  // The images add up to 1,048,576 + 1 = 1,048,577 bytes, one more than the limit passed in.
  auto over = export_item(space.conn, item, kMiB);
  ASSERT_FALSE(over.ok());
  // Sizes are shown in whole MiB, rounded up: one byte over reads as 2 MB.
  EXPECT_EQ(over.error().message, "配图总量过大(2 MB,上限 1 MB),无法移动——请先删去部分配图再移动");
  EXPECT_FALSE(space.conn.in_transaction());

  // With the limit equal to the total the size check passes, so the bound is inclusive, and the
  // next check reports the missing image 9.
  EXPECT_EQ(outcome_text(export_item(space.conn, item, kMiB + 1)), "dangling 9");
  // Missing bytes are still reported before the bound.
  announce_image_from_peer(space, item, 3);
  EXPECT_EQ(outcome_text(export_item(space.conn, item, kMiB)), "images pending 1");
}

// Each change happens between two readings of the fingerprint.
TEST(FingerprintTest, OnlyPositionAndUpdateTimeMayChangeUnnoticed) {
  struct Case {
    const char* name;
    std::function<void(TestSpace&, const std::string&)> change;
    bool equal;
  };
  // Builds a change from a statement containing {id}. The statement is captured by value because
  // the returned function outlives the argument. The placeholder must be present: find would
  // otherwise return npos and replace would throw.
  auto sql = [](const std::string& statement) {
    return [statement](TestSpace& s, const std::string& id) {
      std::string text = statement;
      text.replace(text.find("{id}"), 4, id);
      must_exec(s.conn, text);
    };
  };
  const Case cases[] = {
      {"card dragged within its column",
       sql("UPDATE items SET position = 'a0V', updated_at = '2027-01-01T00:00:00Z' WHERE id = "
           "'{id}'"),
       true},
      {"nothing at all", [](TestSpace&, const std::string&) {}, true},
      {"thumbnail stored",
       [](TestSpace& s, const std::string& id) {
         // A thumbnail is a row of its own that belongs to the image. Storing one must not look
         // like an edit, or simply viewing an item during a move could block the deletion of the
         // source.
         must_exec(s.conn,
                   "INSERT INTO item_image_thumb (image_id, spec, data, created_at) SELECT id, "
                   "'144sq-jpeg80', x'FFD8FF', '2026-09-01T00:00:00Z' FROM item_image "
                   "WHERE item_id = '" +
                       id + "'");
       },
       true},
      {"content edited", sql("UPDATE items SET content = '改过' WHERE id = '{id}'"), false},
      {"moved to another column", sql("UPDATE items SET stage = 'doing' WHERE id = '{id}'"), false},
      {"due date changed", sql("UPDATE items SET due_on = '2026-12-01' WHERE id = '{id}'"), false},
      {"priority cleared", sql("UPDATE items SET priority = NULL WHERE id = '{id}'"), false},
      {"done_at stamped",
       sql("UPDATE items SET done_at = '2026-09-09T00:00:00Z' WHERE id = '{id}'"), false},
      {"topic linked",
       [](TestSpace& s, const std::string& id) { link(s, id, add_topic(s, "新标签")); }, false},
      {"topic unlinked", sql("DELETE FROM item_topic WHERE item_id = '{id}'"), false},
      {"linked topic renamed",
       sql("UPDATE topics SET title = '换名' WHERE id IN (SELECT topic_id FROM "
           "item_topic WHERE item_id = '{id}')"),
       false},
      {"image added", [](TestSpace& s, const std::string& id) { attach(s, id, "new"); }, false},
      {"image deleted",
       [](TestSpace& s, const std::string& id) {
         // The setup attaches exactly one image, so the query has one row to return. Deleting it
         // empties the image list while the counter stays.
         std::string image =
             testing::scalar(s.conn, "SELECT id FROM item_image WHERE item_id = '" + id + "'");
         // A failed ASSERT_TRUE returns from this lambda only. The comparison in the loop still
         // runs and would then report the fingerprint as unexpectedly equal.
         ASSERT_TRUE(images::remove(s.conn, s.clock, image).ok());
       },
       false},
      {"comment added",
       [](TestSpace& s, const std::string& id) { testing::comment(s, id, "又一条"); }, false},
      {"comment deleted",
       [](TestSpace& s, const std::string& id) {
         std::string c =
             testing::scalar(s.conn, "SELECT id FROM item_comment WHERE item_id = '" + id + "'");
         ASSERT_TRUE(comments::remove(s.conn, s.clock, c).ok());
       },
       false},
      {"put in the recycle bin",
       sql("UPDATE items SET archived_at = '2026-09-02T00:00:00Z' WHERE id = '{id}'"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    // The starting item has a position, a due date, a priority, a topic, an image and a comment,
    // so that clearing, unlinking or deleting has something to act on. A priority that was already
    // NULL, for example, would make its case compare two equal states.
    ItemSpec spec;
    spec.stage = "todo";
    spec.position = "a0";
    spec.due_on = "2026-10-01";
    spec.priority = 2;
    std::string item = add_item(space, spec);
    link(space, item, add_topic(space, "标签"));
    attach(space, item, "img");
    testing::comment(space, item, "留言");

    Fingerprint before = read_fingerprint(space.conn, item).value();
    c.change(space, item);
    Fingerprint after = read_fingerprint(space.conn, item).value();
    // Comparing the result of == with the expected flag tests both directions: harmless changes
    // must go unnoticed and real ones must not.
    EXPECT_EQ(before == after, c.equal);
  }
}

// The reader passes on the plain database error for a missing row. The readable message for an
// item that does not exist comes from export_item.
TEST(FingerprintTest, MissingItemIsTheNoRowError) {
  TestSpace space;
  auto fp = read_fingerprint(space.conn, clock::new_ulid());
  ASSERT_FALSE(fp.ok());
  EXPECT_EQ(fp.error().message, "Query returned no rows");
}

}  // namespace
}  // namespace quorvel::move_item
