// Adding and removing comments.
#include <fmt/format.h>

#include "clock/ulid.h"
#include "comments/comments.h"
#include "oplog/append.h"
#include "oplog/writers.h"
#include "repo/content_limit.h"
#include "repo/time_text.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::comments {

// The checks on the text and the id's form need no database and run before the transaction opens.
// Row and op then become durable together at the commit.
Result<std::string> add(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                        std::string_view content) {
  QV_TRY(text::ensure_utf8("content", content));
  // The trimmed view is what gets measured and stored, so surrounding white space does not count
  // towards the limit, and content of nothing but white space is refused as empty.
  std::string_view trimmed = text::trim(content);
  if (trimmed.empty()) return fail("留言不能为空");
  QV_TRY(repo::ensure_content_fits(trimmed));
  // The op names the item; an id of another form could never be sent on.
  if (!clock::is_canonical_ulid(item_id)) {
    return fail("这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)");
  }

  // Begun before the two counts, so the existence check, the limit and the insert belong to one
  // transaction.
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Items in the recycle bin or the sealed book still take comments.
  QV_ASSIGN(auto items, conn.query_int("SELECT COUNT(*) FROM items WHERE id = ?1", item_id));
  if (items.value_or(0) == 0) return fail("条目不存在(可能已被删除)");
  QV_ASSIGN(auto existing,
            conn.query_int("SELECT COUNT(*) FROM item_comment WHERE item_id = ?1", item_id));
  int64_t count = existing.value_or(0);
  // With 499 comments the insert goes ahead and makes 500; at 500 or above it is refused.
  if (count >= MAX_COMMENTS_PER_ITEM) {
    return fail(fmt::format("这条已经有 {} 条留言(上限 {}),删掉几条再写", count,
                            MAX_COMMENTS_PER_ITEM));
  }

  std::string id = clock::new_ulid();
  std::string created_at = repo::now_iso_millis();
  // The subselect yields NULL when sync_meta has no device_id row, which reading a page reports as
  // an absent author.
  Result<int64_t> inserted = conn.execute(
      "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
      "VALUES (?1, ?2, ?3, ?4, (SELECT value FROM sync_meta WHERE key = 'device_id'))",
      id, item_id, trimmed, created_at);
  if (!inserted) return fail(fmt::format("写留言失败:{}", inserted.error().message));

  QV_TRY(oplog::comment_create(conn, clock, id));
  QV_TRY(tx.commit());
  return id;
}

Status remove(db::Connection& conn, clock::Clock& clock, std::string_view comment_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // The row is deleted outright, not marked; the number of rows deleted decides below whether an
  // op is written.
  Result<int64_t> deleted = conn.execute("DELETE FROM item_comment WHERE id = ?1", comment_id);
  if (!deleted) return fail(fmt::format("删除留言失败:{}", deleted.error().message));
  // Already gone: removing is idempotent and logs nothing; the guard ends the
  // empty transaction.
  if (*deleted == 0) return {};
  // The payload is empty because the comment id alone says what was removed.
  QV_TRY(oplog::append_returning(conn, clock, "comment", comment_id, "tombstone",
                                 nlohmann::json::object()));
  return tx.commit();
}

// An item without comments forms no group, so a missing key means zero.
Result<std::map<std::string, int64_t>> counts_all(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT item_id, COUNT(*) FROM item_comment GROUP BY item_id"));
  std::map<std::string, int64_t> counts;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string item_id, stmt.text_at(0));
    // Grouping gives each item one row, so no earlier count is overwritten.
    counts[std::move(item_id)] = stmt.column_int64(1);
  }
  return counts;
}

}  // namespace quorvel::comments
