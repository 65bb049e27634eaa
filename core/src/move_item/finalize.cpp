#include "move_item/finalize.h"

#include <fmt/format.h>

#include "move_item/fingerprint.h"
#include "oplog/writers.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::move_item {
namespace {

Result<int64_t> count_of(db::Connection& conn, std::string_view sql, std::string_view item_id) {
  QV_ASSIGN(db::Statement row, conn.query_row(sql, item_id));
  return row.column_int64(0);
}

}  // namespace

Result<FinalizeOutcome> finalize_source(db::Connection& conn, clock::Clock& clock,
                                        const MovePackage& package) {
  const std::string& item_id = package.item_id;
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  QV_ASSIGN(int64_t rows, count_of(conn, "SELECT COUNT(*) FROM items WHERE id = ?1", item_id));
  if (rows == 0) {
    QV_ASSIGN(int64_t tombstones,
              count_of(conn,
                       "SELECT COUNT(*) FROM oplog WHERE entity = 'item' AND entity_id = ?1 AND "
                       "kind = 'tombstone'",
                       item_id));
    if (tombstones > 0) return FinalizeOutcome{AlreadyGone{}};
    return fail(fmt::format("源条目 {} 已消失但日志里没有删除记录(数据异常)", item_id));
  }

  // Missing bytes are reported before any change: deleting now would lose
  // images that have not reached this device, whatever else changed.
  QV_ASSIGN(auto missing, sync::engine::missing_blobs_where(conn, item_id));
  if (!missing.empty()) {
    return FinalizeOutcome{
        Kept{fmt::format("源条目有 {} 张配图字节尚未到齐(稍后重试删除)", missing.size())}};
  }
  QV_ASSIGN(Fingerprint now, read_fingerprint(conn, item_id));
  if (!(now == package.fingerprint)) {
    return FinalizeOutcome{Kept{"源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"}};
  }

  // The schema deletes a live item only from the inbox; through the recycle
  // bin every item may go. The archive is a step of the delete, not a change
  // of its own, so it gets no op.
  Result<int64_t> archived = conn.execute(
      "UPDATE items SET archived_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1 AND "
      "archived_at IS NULL",
      item_id);
  if (!archived) {
    return Error{fmt::format("删除前置(临时归档)失败:{}", archived.error().message),
                 archived.error().sqlite_code};
  }
  // The cascades take the links, comments, images, counter, revisions and
  // thumbnails with the row, without ops of their own.
  Result<int64_t> deleted = conn.execute("DELETE FROM items WHERE id = ?1", item_id);
  if (!deleted) {
    return Error{fmt::format("删除源条目失败:{}", deleted.error().message),
                 deleted.error().sqlite_code};
  }
  if (*deleted != 1) return fail(fmt::format("删除源条目失败(影响 {} 行)", *deleted));
  QV_TRY(oplog::item_tombstone(conn, clock, item_id));

  QV_TRY(tx.commit());
  return FinalizeOutcome{Deleted{}};
}

}  // namespace quorvel::move_item
