#include "task/lifecycle.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "board/seed_columns.h"
#include "oplog/writers.h"
#include "repo/ideas.h"
#include "repo/stages.h"
#include "repo/tasks.h"

namespace quorvel::task {
namespace {

// The guard of emptying the bin; the same rows as the recycle bin's list.
const std::string IN_TASK_BIN = std::string("stage IN ") + repo::TASK_STAGES +
                                " AND archived_at IS NOT NULL AND sealed_at IS NULL";

// A stale recycle bin may still show an item that another device sealed
// while this one deleted it; the sealed book shows it now.
constexpr char kSealedInBin[] =
    "{}:这条任务同时被归档了(另一台设备在它进回收站时归了档),"
    "请先在「归档」里取消归档,它会回到回收站";

Status refused_in_bin(db::Connection& conn, std::string_view id, std::string_view what,
                      std::string counted) {
  QV_ASSIGN(bool sealed, repo::sealed_in_bin(conn, id));
  if (sealed) return fail(fmt::format(kSealedInBin, what));
  return fail(std::move(counted));
}

bool same_count(int64_t changed, size_t listed) {
  return changed >= 0 && static_cast<uint64_t>(changed) == listed;
}

}  // namespace

Status archive(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t changed, repo::archive_task(conn, id));
  if (changed != 1) {
    return fail(
        fmt::format("删除失败:只有活跃任务(未归档)可移入回收站,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"archived_at"}));
  return tx.commit();
}

Status restore(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto stage, repo::item_stage(conn, id));
  if (!stage) return fail(fmt::format("还原失败:任务不存在:{}", id));
  QV_ASSIGN(int64_t changed, repo::restore_task(conn, id, *stage));
  if (changed != 1) {
    return refused_in_bin(conn, id, "还原失败",
                          fmt::format("还原失败:这条任务不在回收站,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"archived_at", "position"}));
  return tx.commit();
}

Status purge(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t deleted,
            conn.execute("DELETE FROM items WHERE id = ?1 AND " + IN_TASK_BIN, id));
  if (deleted != 1) {
    return refused_in_bin(conn, id, "彻底删除失败",
                          fmt::format("彻底删除失败:这条任务不在回收站,影响行数 {}", deleted));
  }
  QV_TRY(oplog::item_tombstone(conn, clock, id));
  return tx.commit();
}

Result<uint64_t> purge_all(db::Connection& conn, clock::Clock& clock) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto listed, repo::archived_tasks(conn));
  QV_ASSIGN(int64_t deleted, conn.execute("DELETE FROM items WHERE " + IN_TASK_BIN));
  if (!same_count(deleted, listed.size())) {
    return fail(fmt::format("清空回收站不一致:点名 {} 条、实删 {} 条,已回滚", listed.size(),
                            deleted));
  }
  for (const repo::TaskRow& row : listed) QV_TRY(oplog::item_tombstone(conn, clock, row.id));
  QV_TRY(tx.commit());
  return static_cast<uint64_t>(listed.size());
}

Status seal(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t changed, repo::seal_task(conn, id));
  if (changed != 1) {
    return fail(fmt::format("归档失败:只有「已完成」的任务可以归档,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"sealed_at"}));
  return tx.commit();
}

Result<uint64_t> seal_all(db::Connection& conn, clock::Clock& clock) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Read before the write: once sealed, the cards are no longer live.
  QV_ASSIGN(std::vector<std::string> ids, repo::column_task_ids(conn, "done"));
  QV_ASSIGN(int64_t sealed, repo::seal_all_done(conn));
  if (!same_count(sealed, ids.size())) {
    return fail(
        fmt::format("一键归档不一致:点名 {} 条、实归 {} 条,已回滚", ids.size(), sealed));
  }
  for (const std::string& id : ids) QV_TRY(oplog::item_set(conn, clock, id, {"sealed_at"}));
  QV_TRY(tx.commit());
  return static_cast<uint64_t>(sealed);
}

Status unseal(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Sealing happens in `done` only, but two devices' writes can leave a
  // sealed item in another column, in the recycle bin or in an idea column.
  // It comes out where its other fields put it: a card that is live then
  // goes last in its own column; anything else keeps its key.
  QV_ASSIGN(auto axes, repo::item_axes(conn, id));
  std::optional<std::string> column;
  if (axes && axes->sealed && !axes->archived) {
    QV_ASSIGN(auto kind, board::column_kind(conn, axes->stage));
    if (kind && kind->kind == "task") column = axes->stage;
  }
  QV_ASSIGN(int64_t changed, repo::unseal_task(conn, id, column));
  if (changed != 1) {
    return fail(fmt::format("取消归档失败:这条任务不在归档里,影响行数 {}", changed));
  }
  if (column) {
    QV_TRY(oplog::item_set(conn, clock, id, {"sealed_at", "position"}));
  } else {
    QV_TRY(oplog::item_set(conn, clock, id, {"sealed_at"}));
  }
  return tx.commit();
}

}  // namespace quorvel::task
