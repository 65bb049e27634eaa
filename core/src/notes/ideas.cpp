/*
 * Carries out the changes in an idea's life, pairing each row write with an op in one transaction.
 * Apart from capture and edit, the functions do not look the item up first: the repository
 * statement is run and its affected row count decides, with 1 meaning success and anything else a
 * refusal. Restore and purge explain such a refusal through a shared helper, while emptying the
 * bin compares its count with a list read beforehand.
 */
#include "notes/ideas.h"

#include <fmt/format.h>

#include <vector>

#include "oplog/writers.h"
#include "repo/content_limit.h"
#include "repo/ideas.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::notes {
namespace {

// A stale recycle bin may still show an idea that another device sealed
// (as a task, before it became an idea again) while this one deleted it.
Status refused_in_bin(db::Connection& conn, std::string_view id, std::string_view what,
                      std::string counted) {
  // Runs only after the caller's statement failed to affect exactly one row, inside the same open
  // transaction; the caller's counted message is used when the item turns out not to be sealed.
  QV_ASSIGN(bool sealed, repo::sealed_in_bin(conn, id));
  if (sealed) {
    return fail(fmt::format(
        "{}:这条灵感同时被归档了(另一台设备在它进回收站时归了档),"
        "请先在「归档」里取消归档,它会回到回收站",
        what));
  }
  return fail(std::move(counted));
}

}  // namespace

Result<std::string> capture(db::Connection& conn, clock::Clock& clock, std::string_view content) {
  QV_TRY(text::ensure_utf8("content", content));
  QV_TRY(repo::ensure_content_fits(content));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(std::string id, repo::add_item(conn, content));
  QV_TRY(oplog::item_create(conn, clock, id));
  QV_TRY(tx.commit());
  return id;
}

Status edit(db::Connection& conn, clock::Clock& clock, std::string_view id,
            std::string_view content) {
  QV_TRY(text::ensure_utf8("content", content));
  // Trimming serves this test alone: a blank text is refused, but other text is stored with its
  // outer white space, so " a " stays three characters.
  if (text::trim(content).empty()) return fail("灵感内容不能为空");
  QV_TRY(repo::ensure_content_fits(content));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  QV_ASSIGN(auto state, repo::item_state(conn, id));
  if (!state) return fail("灵感不存在");
  if (state->archived) return fail("回收站中的条目不可编辑");
  QV_ASSIGN(auto current, repo::current_content(conn, id));
  if (!current) return fail("灵感不存在");
  // The comparison is exact, so an added trailing space counts as a change; equal text ends here
  // without a row write or an op.
  if (*current == content) return fail("内容未改变,无需保存");

  QV_ASSIGN(int64_t changed, repo::update_item_content(conn, id, content));
  if (changed != 1) return fail(fmt::format("写入新内容失败(影响 {} 行)", changed));
  QV_TRY(oplog::item_set(conn, clock, id, {"content"}));
  return tx.commit();
}

Status archive(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t changed, repo::archive_idea(conn, id));
  if (changed != 1) {
    return fail(fmt::format("移入回收站失败:这条灵感不存在或已在回收站,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"archived_at"}));
  return tx.commit();
}

Status restore(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t changed, repo::restore_idea(conn, id));
  if (changed != 1) {
    return refused_in_bin(conn, id, "还原失败",
                          fmt::format("还原失败:这条灵感不在回收站,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"archived_at"}));
  return tx.commit();
}

Status purge(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t deleted, repo::purge_archived_idea(conn, id));
  if (deleted != 1) {
    return refused_in_bin(conn, id, "彻底删除失败",
                          fmt::format("彻底删除失败:这条灵感不在回收站,删除行数 {}", deleted));
  }
  // The tombstone stands for the links, revisions, comments and images that
  // the schema's cascades removed with the row.
  QV_TRY(oplog::item_tombstone(conn, clock, id));
  return tx.commit();
}

Status delete_inbox(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t deleted, repo::delete_inbox_idea(conn, id));
  if (deleted != 1) {
    return fail(fmt::format(
        "删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 {}", deleted));
  }
  QV_TRY(oplog::item_tombstone(conn, clock, id));
  return tx.commit();
}

Result<uint64_t> purge_all_archived(db::Connection& conn, clock::Clock& clock) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Read before the delete, since afterwards the rows that supply the tombstones' ids are gone.
  QV_ASSIGN(auto listed, repo::idea_trash(conn));
  QV_ASSIGN(int64_t deleted, repo::purge_idea_trash(conn));
  // The sign is tested first because a cast of -1 to uint64_t gives a huge number. With 3 listed
  // and 2 deleted the call is refused; an empty bin gives 0 and 0, passes, and commits without
  // tombstones.
  if (deleted < 0 || static_cast<uint64_t>(deleted) != listed.size()) {
    return fail(fmt::format("清空回收站不一致:点名 {} 条、实删 {} 条,已回滚", listed.size(),
                            deleted));
  }
  for (const auto& row : listed) QV_TRY(oplog::item_tombstone(conn, clock, row.id));
  QV_TRY(tx.commit());
  return static_cast<uint64_t>(listed.size());
}

}  // namespace quorvel::notes
