/*
 * Exercises the comments of an item on a real test space: adding, removing, paging, counting and
 * the JSON form of a page. Adding and removing each run in a transaction of their own and log an
 * op with the change, so the refusal and failure tests compare a snapshot from before the call
 * with one after it and check that no transaction is left open. Listing goes from newest to oldest
 * by time and then id, and hands back a cursor that the next call continues from.
 */
#include "comments/comments.h"

#include <gtest/gtest.h>

#include <set>

#include "clock/ulid.h"
#include "images/item_rows.h"

namespace quorvel::comments {
namespace {

using testing::insert_item_row;
using testing::must_exec;
using testing::TestSpace;

// Inserts `count` comments on the item, all at `created_at`; every id made
// here is greater than the ones made before it. Returns the ids.
std::vector<std::string> insert_comments(TestSpace& space, const std::string& item_id, int count,
                                         const std::string& created_at,
                                         size_t content_bytes = 4) {
  // The counter is static, so it runs on across calls and tests. Each id gets a millisecond of its
  // own, because two ids from the same one would be ordered by the rest of their text and not by
  // when they were made.
  static uint64_t next_ms = 1'700'000'000'000ULL;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    std::string id = clock::new_ulid_at(next_ms++);
    // Writes the row directly instead of calling add, which lets a test choose created_at and fill
    // an item quickly without add's checks.
    auto inserted = space.conn.execute(
        "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
        "VALUES (?1, ?2, ?3, ?4, (SELECT value FROM sync_meta WHERE key = 'device_id'))",
        id, item_id, std::string(content_bytes, 'x'), created_at);
    // The fatal gtest assertions work only in functions that return void, so a failure is thrown
    // from here.
    if (!inserted) throw std::runtime_error(inserted.error().message);
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> ids_of(const CommentPage& page) {
  std::vector<std::string> ids;
  for (const Comment& c : page.rows) ids.push_back(c.id);
  return ids;
}

TEST(CommentsAddTest, StoresTrimmedTextAndLogsItsBirth) {
  TestSpace space;
  std::string item = insert_item_row(space);

  // The text is wrapped in an ASCII space, an ideographic space (U+3000), a tab and a newline, so
  // trimming has to know more than ASCII white space.
  auto id = add(space.conn, space.clock, item, " \u3000\t第一条留言\n ");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_TRUE(clock::is_canonical_ulid(*id));
  EXPECT_FALSE(space.conn.in_transaction());

  auto page = list_for_item(space.conn, item, std::nullopt);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->rows.size(), 1u);
  const Comment& stored = page->rows[0];
  EXPECT_EQ(stored.id, *id);
  EXPECT_EQ(stored.content, "第一条留言");
  // 24 characters is the length of a UTC time with milliseconds, such as 2026-09-01T08:00:00.000Z.
  // With a fixed width, text order is time order, which the listing depends on.
  EXPECT_EQ(stored.created_at.size(), 24u);
  EXPECT_EQ(stored.created_at.back(), 'Z');
  EXPECT_EQ(stored.born_device, space.clock.device_id);

  auto ops = testing::ops(space.conn);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity, "comment");
  EXPECT_EQ(ops[0].entity_id, *id);
  EXPECT_EQ(ops[0].kind, "create");
  // The comment's own id is not in the payload, as the op carries it in entity_id.
  EXPECT_EQ(ops[0].payload(),
            (nlohmann::json{{"item_id", item},
                            {"content", "第一条留言"},
                            {"created_at", stored.created_at},
                            {"born_device", space.clock.device_id}}));
}

TEST(CommentsAddTest, RefusalsChangeNothing) {
  TestSpace space;
  std::string item = insert_item_row(space);
  std::string lower = item;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string item_id;
    std::string content;
    std::string message;
  };
  // The long text has 204'805 bytes with its four spaces, yet the message says 204801: the size is
  // taken after trimming. The lower-case id spells an existing item but is refused for its form,
  // with a different message from the canonical id that has no row.
  const Case cases[] = {
      {"only white space", item, " \u3000\n\u00A0", "留言不能为空"},
      {"empty", item, "", "留言不能为空"},
      {"over the limit after trimming", item, "  " + std::string(204'801, 'a') + "  ",
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"item id in lower case", lower, "好", "这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)"},
      {"item id not a ULID", "item-1", "好", "这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)"},
      {"unknown item", clock::new_ulid(), "好", "条目不存在(可能已被删除)"},
  };
  // One snapshot serves all cases, since a refusal that changed something would also show in the
  // cases after it.
  auto before = testing::snapshot(space.conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = add(space.conn, space.clock, c.item_id, c.content);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message, c.message);
    EXPECT_FALSE(space.conn.in_transaction());
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

TEST(CommentsAddTest, LimitCountsTrimmedBytesAndTrashedItemsTakeComments) {
  TestSpace space;
  std::string trashed = insert_item_row(space, "inbox", std::nullopt, true);
  // With the newline and the space the text has 204'802 bytes; trimmed it has exactly 204'800, the
  // largest size accepted.
  auto id = add(space.conn, space.clock, trashed, "\n" + std::string(204'800, 'a') + " ");
  ASSERT_TRUE(id.ok()) << id.error().message;
}

TEST(CommentsAddTest, FiveHundredthCommentIsTheLast) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // 499 rows go in directly, so the first add below makes the 500th and the second is the one
  // refused.
  insert_comments(space, item, 499, "2026-09-01T08:00:00.000Z");

  ASSERT_TRUE(add(space.conn, space.clock, item, "第 500 条").ok());
  auto before = testing::snapshot(space.conn);
  auto refused = add(space.conn, space.clock, item, "第 501 条");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "这条已经有 500 条留言(上限 500),删掉几条再写");
  EXPECT_EQ(testing::snapshot(space.conn), before);

  // The limit is per item.
  std::string other = insert_item_row(space);
  EXPECT_TRUE(add(space.conn, space.clock, other, "别的条目").ok());
}

TEST(CommentsAddTest, FailedInsertIsWrappedAndRolledBack) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so add has to roll
  // back by itself. The snapshot is taken after the trigger exists, so that the trigger can't
  // count as a difference.
  must_exec(space.conn,
            "CREATE TEMP TRIGGER refuse_comment BEFORE INSERT ON item_comment "
            "BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
  auto before = testing::snapshot(space.conn);
  auto id = add(space.conn, space.clock, item, "好");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message, "写留言失败:磁盘已满");
  EXPECT_FALSE(space.conn.in_transaction());
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(CommentsRemoveTest, SecondRemovalSucceedsWithoutAnOp) {
  TestSpace space;
  std::string item = insert_item_row(space);
  auto id = add(space.conn, space.clock, item, "写错了");
  ASSERT_TRUE(id.ok());

  ASSERT_TRUE(remove(space.conn, space.clock, *id).ok());
  EXPECT_TRUE(list_for_item(space.conn, item, std::nullopt)->rows.empty());
  auto lines = testing::op_lines(space.conn);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "comment " + *id + " tombstone {}");

  auto before = testing::snapshot(space.conn);
  // An id already removed, one that never existed and one that is no ULID all count as gone:
  // remove succeeds and logs nothing. Unlike add, it does not refuse an id for its form.
  for (const std::string& gone : {*id, clock::new_ulid(), std::string("not-an-id")}) {
    SCOPED_TRACE(gone);
    Status again = remove(space.conn, space.clock, gone);
    EXPECT_TRUE(again.ok());
    EXPECT_FALSE(space.conn.in_transaction());
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

TEST(CommentsRemoveTest, FailedDeleteIsWrappedAndRolledBack) {
  TestSpace space;
  std::string item = insert_item_row(space);
  auto id = add(space.conn, space.clock, item, "留着");
  ASSERT_TRUE(id.ok());
  // The delete is made to fail inside the transaction, so remove must undo whatever it did before
  // that point and add its own prefix to the message.
  must_exec(space.conn,
            "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON item_comment "
            "BEGIN SELECT RAISE(ABORT, '不许删'); END");
  auto before = testing::snapshot(space.conn);
  Status removed = remove(space.conn, space.clock, *id);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "删除留言失败:不许删");
  EXPECT_FALSE(space.conn.in_transaction());
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

// Reads every page from the first, checking that each cursor is the last row.
std::vector<CommentPage> all_pages(TestSpace& space, const std::string& item) {
  std::vector<CommentPage> pages;
  std::optional<CommentCursor> cursor;
  // The bound ends the loop after 100 pages if has_more never turns false, so a paging error fails
  // the test instead of hanging it.
  for (int guard = 0; guard < 100; ++guard) {
    auto page = list_for_item(space.conn, item, cursor);
    if (!page) throw std::runtime_error(page.error().message);
    pages.push_back(*page);
    if (!page->rows.empty()) {
      // The cursor names the last row returned, and the next page starts strictly after it. It is
      // set on the last page too, so has_more and not the cursor tells when to stop.
      EXPECT_EQ(page->next_cursor,
                (CommentCursor{page->rows.back().created_at, page->rows.back().id}));
    }
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  return pages;
}

TEST(CommentsListTest, PagesOfOneTimestampNeitherRepeatNorSkip) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // All 120 rows share one timestamp, so a cursor of time alone would skip or repeat rows at a
  // page border; the id has to break the tie. The three rows on another item have the same time
  // and must not show up.
  auto ids = insert_comments(space, item, 120, "2026-09-01T08:00:00.000Z");
  insert_comments(space, insert_item_row(space), 3, "2026-09-01T08:00:00.000Z");

  auto pages = all_pages(space, item);
  ASSERT_EQ(pages.size(), 3u);
  std::vector<size_t> sizes;
  std::vector<bool> more;
  std::vector<std::string> seen;
  for (const CommentPage& page : pages) {
    sizes.push_back(page.rows.size());
    more.push_back(page.has_more);
    EXPECT_TRUE(page.next_cursor.has_value());
    for (const std::string& id : ids_of(page)) seen.push_back(id);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  // Newest first: with one timestamp, by id descending.
  std::vector<std::string> expected(ids.rbegin(), ids.rend());
  EXPECT_EQ(seen, expected);
}

TEST(CommentsListTest, NewestFirstAcrossTimesThenIds) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // Ids ascend while times descend, so id order alone would be wrong.
  auto early = insert_comments(space, item, 1, "2026-09-03T00:00:00.000Z");
  // The first id made has the newest time, so it leads the page. The other two share a time and
  // come in descending id order.
  auto later = insert_comments(space, item, 2, "2026-09-01T00:00:00.000Z");
  auto page = list_for_item(space.conn, item, std::nullopt);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{early[0], later[1], later[0]}));

  // The row the cursor names is itself left out: the page resumes with the next older one.
  auto rest = list_for_item(space.conn, item,
                            CommentCursor{"2026-09-03T00:00:00.000Z", early[0]});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(ids_of(*rest), (std::vector<std::string>{later[1], later[0]}));
}

TEST(CommentsListTest, PageBoundaries) {
  struct Case {
    const char* name;
    int count;
    size_t content_bytes;
    std::vector<size_t> sizes;
    std::vector<bool> more;
  };
  // A page closes at 50 rows or at a byte limit, whichever comes first. Two texts of 131'072
  // bytes, 262'144 together, still fit, while two of 150'000 or three of 100'000 make 300'000 and
  // push the last one to a new page. Exactly fifty rows must report no more, so a full page alone
  // does not prove that another follows.
  const Case cases[] = {
      {"exactly fifty", 50, 4, {50}, {false}},
      {"fifty-one", 51, 4, {50, 1}, {true, false}},
      {"two long comments overflow the bytes", 2, 150'000, {1, 1}, {true, false}},
      {"two comments fill the bytes exactly", 2, 131'072, {2}, {false}},
      {"three comments, the third over the bytes", 3, 100'000, {2, 1}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    std::string item = insert_item_row(space);
    auto ids = insert_comments(space, item, c.count, "2026-09-01T08:00:00.000Z", c.content_bytes);
    auto pages = all_pages(space, item);
    std::vector<size_t> sizes;
    std::vector<bool> more;
    size_t total = 0;
    for (const CommentPage& page : pages) {
      sizes.push_back(page.rows.size());
      more.push_back(page.has_more);
      total += page.rows.size();
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(more, c.more);
    // Together with the page sizes, this ties the number of rows read back to the number inserted.
    EXPECT_EQ(total, ids.size());
    // The newest comment opens the first page.
    EXPECT_EQ(pages[0].rows[0].id, ids.back());
  }
}

TEST(CommentsListTest, ItemWithoutCommentsHasAnEmptyPageAndNoCount) {
  TestSpace space;
  std::string quiet = insert_item_row(space);
  std::string busy = insert_item_row(space);
  std::string other = insert_item_row(space);
  insert_comments(space, busy, 2, "2026-09-01T08:00:00.000Z");
  insert_comments(space, other, 1, "2026-09-01T08:00:00.000Z");

  auto page = list_for_item(space.conn, quiet, std::nullopt);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->rows.empty());
  EXPECT_FALSE(page->next_cursor.has_value());
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page_json(*page), R"({"rows":[],"next_cursor":null,"has_more":false})");

  auto counts = counts_all(space.conn);
  ASSERT_TRUE(counts.ok());
  // An item without comments is missing from the map rather than present with 0, so a caller must
  // treat a missing key as zero.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{busy, 2}, {other, 1}}));
}

TEST(CommentsPageJsonTest, KeysInOrderCompactAndEscaped) {
  CommentPage page;
  page.rows.push_back(Comment{"01J00000000000000000000002", "他说\"好\"\n\\ok\x01",
                              "2026-09-01T08:00:00.000Z", std::nullopt});
  page.rows.push_back(Comment{"01J00000000000000000000001", "第二条 /",
                              "2026-09-01T07:00:00.000Z",
                              std::string("01HZZZZZZZZZZZZZZZZZZZZZZA")});
  // The cursor is written as an array of two strings, time first and id second, not as an object
  // with keys.
  page.next_cursor = CommentCursor{"2026-09-01T07:00:00.000Z", "01J00000000000000000000001"};
  page.has_more = true;
  EXPECT_EQ(page_json(page),
            "{\"rows\":["
            "{\"id\":\"01J00000000000000000000002\",\"content\":\"他说\\\"好\\\"\\n\\\\ok\\u0001\","
            "\"created_at\":\"2026-09-01T08:00:00.000Z\",\"born_device\":null},"
            "{\"id\":\"01J00000000000000000000001\",\"content\":\"第二条 /\","
            "\"created_at\":\"2026-09-01T07:00:00.000Z\",\"born_device\":\"01HZZZZZZZZZZZZZZZZZZZZZZA\"}],"
            "\"next_cursor\":[\"2026-09-01T07:00:00.000Z\",\"01J00000000000000000000001\"],"
            "\"has_more\":true}");
}

}  // namespace
}  // namespace quorvel::comments
