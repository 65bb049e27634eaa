#include "replay/content_refs.h"

#include <fmt/format.h>

#include "oplog/writers.h"
#include "replay/image_refs.h"
#include "replay/log_index.h"
#include "repo/content_limit.h"

namespace quorvel::replay {
namespace {

// Brings the clock up to the newest op of the log, whoever wrote it, so
// that the correction's stamp is above every op this device holds even if
// its clock were behind the log.
Status clock_after_log(db::Connection& conn, clock::Clock& clock) {
  QV_ASSIGN(auto newest, conn.query_text("SELECT MAX(hlc) FROM oplog"));
  if (!newest) return {};
  QV_ASSIGN(clock::Hlc hlc, clock::Hlc::parse(*newest));
  return clock.observe(conn, hlc);
}

Result<bool> correct_content(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                             const std::vector<Renumber>& renumbers) {
  QV_ASSIGN(auto content_hlc, latest_field_write_hlc(conn, "item", item_id, "content"));
  if (!content_hlc) return false;
  QV_ASSIGN(clock::Hlc written, clock::Hlc::parse(*content_hlc));
  // Only the device that wrote the current content corrects it; every other
  // device receives the correction as an ordinary content op.
  if (written.device_id != clock.device_id) return false;

  // Images added after the content was written can't be what it refers to.
  std::map<int64_t, int64_t> renames;
  for (const auto& r : renumbers) {
    if (r.hlc < *content_hlc) renames[r.old_seq] = r.new_seq;
  }
  if (renames.empty()) return false;

  QV_ASSIGN(auto content, conn.query_text("SELECT content FROM items WHERE id = ?1", item_id));
  if (!content) return false;
  std::optional<std::string> rewritten = rewrite_image_refs(*content, renames);
  if (!rewritten) return false;
  // 图9 becoming 图10 can push the text past the limit, and then every other
  // device would refuse the correction op; the old text stays instead.
  if (!repo::ensure_content_fits(*rewritten).ok()) return false;

  auto updated = conn.execute(
      "UPDATE items SET content = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
      "WHERE id = ?2",
      *rewritten, item_id);
  if (!updated) {
    return fail(fmt::format("「图N」正文修正失败({}):{}", item_id, updated.error().message));
  }
  // The repair takes the place right after everything this device knew,
  // not the wall clock's reading: a content write that another device made
  // after that, without having seen the repair, sorts after it and wins,
  // as it would have won over the text repaired. The image_adds that
  // caused it are in the log, so the repair is stamped after them too.
  QV_TRY(clock_after_log(conn, clock));
  QV_TRY(oplog::item_set(conn, clock, item_id, {"content"}, oplog::Stamp::AfterLast));
  return true;
}

}  // namespace

void DueCorrections::add(std::string_view item_id, const std::vector<Renumber>& renumbers) {
  auto& images = by_item[std::string(item_id)];
  for (const auto& r : renumbers) {
    auto [at, inserted] = images.try_emplace(r.image_id, r);
    // Moved again in the same batch: from where it stood before the batch.
    if (!inserted) at->second.new_seq = r.new_seq;
  }
}

Result<bool> rewrite_local_content_refs(db::Connection& conn, clock::Clock& clock,
                                        std::string_view item_id, const clock::Hlc& op_hlc,
                                        const std::vector<Renumber>& renumbers) {
  // The correction must be stamped after the image_add that caused it.
  QV_TRY(clock.observe(conn, op_hlc));
  return correct_content(conn, clock, item_id, renumbers);
}

Result<std::vector<std::string>> correct_due_content(db::Connection& conn, clock::Clock& clock,
                                                     DueCorrections& due) {
  std::vector<std::string> corrected;
  if (due.empty()) return corrected;
  QV_ASSIGN(db::Transaction txn, db::Transaction::begin(conn));
  // Replay's marker, as for a correction made within its image_add: the
  // content of a sealed item is corrected too.
  QV_TRY(conn.execute("INSERT INTO sync_replay_active (flag) VALUES (1)"));
  for (const auto& [item_id, images] : due.by_item) {
    std::vector<Renumber> renumbers;
    for (const auto& [image_id, r] : images) {
      if (r.old_seq != r.new_seq) renumbers.push_back(r);
    }
    if (renumbers.empty()) continue;
    QV_ASSIGN(bool rewritten, correct_content(conn, clock, item_id, renumbers));
    if (rewritten) corrected.push_back(item_id);
  }
  QV_TRY(conn.execute("DELETE FROM sync_replay_active"));
  QV_TRY(txn.commit());
  due.by_item.clear();
  return corrected;
}

}  // namespace quorvel::replay
