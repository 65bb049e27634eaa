#include "replay/content_refs.h"

#include <fmt/format.h>

#include <map>

#include "oplog/writers.h"
#include "replay/image_refs.h"
#include "repo/content_limit.h"

namespace quorvel::replay {

Result<bool> rewrite_local_content_refs(db::Connection& conn, clock::Clock& clock,
                                        std::string_view item_id, const clock::Hlc& op_hlc,
                                        const std::vector<Renumber>& renumbers) {
  QV_ASSIGN(auto content_hlc,
            conn.query_text("SELECT MAX(hlc) FROM oplog WHERE entity = 'item' AND entity_id = ?1 "
                            "AND (kind = 'create' OR (kind = 'set_field' AND "
                            "json_extract(payload, '$.field') = 'content'))",
                            item_id));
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
  // The correction must be stamped after the image_add that caused it.
  QV_TRY(clock.observe(conn, op_hlc));
  QV_TRY(oplog::item_set(conn, clock, item_id, {"content"}));
  return true;
}

}  // namespace quorvel::replay
