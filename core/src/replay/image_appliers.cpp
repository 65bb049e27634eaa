/*
 * Applies the two image ops by comparing them with the log and the rows present. An image_add
 * stores no image row: it checks the payload, looks in the log for a conflicting host or a second
 * add, checks the parent item, and then lets reconcile_item_images renumber the rows already
 * there. The row of the new image appears only when its bytes reach apply_image_bytes. A tombstone
 * deletes that row and leaves the numbering alone. An add must be in the log before it is applied,
 * since both the duplicate check and the numbering read it from there.
 */
#include "replay/image_appliers.h"

#include <fmt/format.h>

#include <algorithm>

#include "images/images.h"
#include "replay/content_refs.h"
#include "replay/image_numbering.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {
namespace {

// Upper-case digits are refused: when the bytes arrive, the declared digest is compared as text
// with the result of sha256_hex.
bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Steps that only look at the payload: the shape check has judged it
// already, but the applier does not rely on that.
OpResult<std::string> checked_add_payload(const nlohmann::json& payload) {
  OP_ASSIGN(std::string item_id, str_field(payload, "item_id"));
  OP_ASSIGN(int64_t seq, int_field(payload, "seq"));
  if (seq < 1) return rejected(fmt::format("image_add 的 seq 必须 ≥1,收到:{}", seq));
  OP_ASSIGN(std::string mime, str_field(payload, "mime"));
  if (std::find(images::IMAGE_TYPES.begin(), images::IMAGE_TYPES.end(), mime) ==
      images::IMAGE_TYPES.end()) {
    return rejected(fmt::format("image_add 的 mime 不在白名单:{}", mime));
  }
  OP_ASSIGN(int64_t bytes, int_field(payload, "bytes"));
  if (bytes < 1) return rejected("image_add 的 bytes 必须 ≥1");
  if (bytes > static_cast<int64_t>(images::MAX_IMAGE_BYTES)) {
    return rejected(fmt::format("image_add 声明的 bytes {} 超过上限 {}", bytes,
                                images::MAX_IMAGE_BYTES));
  }
  OP_ASSIGN(std::string sha256, str_field(payload, "sha256"));
  if (!is_lower_hex_sha256(sha256)) {
    return rejected(fmt::format("image_add 的 sha256 形态非法:{}", sha256));
  }
  // Only the host is handed back. The bytes' arrival reads mime, bytes and sha256 again from the
  // logged op.
  return item_id;
}

}  // namespace

OpResult<Outcome> apply_image_add(db::Connection& conn, clock::Clock& clock, const RemoteOp& op,
                                  const clock::Hlc& op_hlc, DueCorrections* due) {
  OP_ASSIGN(std::string item_id, checked_add_payload(op.payload));
  const std::string& image_id = op.entity_id;

  // A tombstone can arrive before its add, so the add has to agree with any tombstone already
  // logged. One without an item_id never matches, since a comparison with NULL is not true in SQL.
  OP_ASSIGN(auto other_host,
            as_local(conn.query_text_cached(
                "SELECT json_extract(payload, '$.item_id') FROM oplog WHERE entity = 'image' "
                "AND entity_id = ?1 AND kind = 'image_tombstone' "
                "AND json_extract(payload, '$.item_id') != ?2 LIMIT 1",
                image_id, item_id)));
  if (other_host) {
    return rejected(fmt::format("image_add 的宿主 {} 与已在场 tombstone 声称的 {} 不一致,拒收",
                                item_id, *other_host));
  }
  OP_ASSIGN(auto adds, as_local(conn.query_int_cached(
                           "SELECT COUNT(*) FROM oplog WHERE entity = 'image' AND entity_id = ?1 "
                           "AND kind = 'image_add'",
                           image_id)));
  // The op counts itself, so 1 is the normal answer. A count of 2 means the image was added
  // before, and 0 that the op was not logged first.
  if (adds.value_or(0) != 1) {
    return rejected(fmt::format("回放异常:image {} 已有 image_add,重复的 add 拒收", image_id));
  }

  // The tombstone is looked for before the row: a deleted item may have no row, and the add would
  // otherwise wait for a parent that is gone.
  OP_ASSIGN(bool item_gone, as_local(has_tombstone(conn, "item", item_id)));
  if (item_gone) return outcome(OutcomeKind::ParentTombstoned);
  OP_ASSIGN(bool item_here, as_local(row_exists(conn, "items", item_id)));
  if (!item_here) {
    return missing_dependency(fmt::format(
        "回放依赖未到:image {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)", image_id,
        item_id));
  }

  // Comes before the look at the image's own tombstone, so the add of a deleted image still goes
  // through numbering. If the logged adds carry 1, 2, 2 in order, the last one becomes 3, and a
  // row of it that stood at 2 is reported as moved from 2 to 3.
  OP_ASSIGN(std::vector<Renumber> renumbers, reconcile_item_images(conn, item_id));
  if (!renumbers.empty()) {
    bool corrected = false;
    // With `due` the outcome's content_corrected stays false; the caller learns of a later rewrite
    // from the ids correct_due_content returns.
    if (due != nullptr) {
      due->add(item_id, renumbers);
    } else {
      OP_ASSIGN(corrected,
                as_local(rewrite_local_content_refs(conn, clock, item_id, op_hlc, renumbers)));
    }
    Outcome renumbered = outcome(OutcomeKind::Renumbered);
    renumbered.content_corrected = corrected;
    for (const auto& r : renumbers) {
      renumbered.renumbered.push_back(RenumberedImage{r.image_id, r.old_seq, r.new_seq});
    }
    return renumbered;
  }
  // Reached only when no row moved: a renumbering is reported as Renumbered even if the added
  // image is itself tombstoned.
  OP_ASSIGN(bool image_gone, as_local(has_tombstone(conn, "image", image_id)));
  return outcome(image_gone ? OutcomeKind::TargetTombstoned : OutcomeKind::Applied);
}

OpResult<Outcome> apply_image_tombstone(db::Connection& conn, const RemoteOp& op) {
  OP_ASSIGN(std::string item_id, str_field(op.payload, "item_id"));
  const std::string& image_id = op.entity_id;

  OP_ASSIGN(auto add_host,
            as_local(conn.query_text_cached("SELECT json_extract(payload, '$.item_id') FROM oplog "
                                            "WHERE entity = 'image' AND entity_id = ?1 "
                                            "AND kind = 'image_add' LIMIT 1",
                                            image_id)));
  // A tombstone without a logged add is accepted. Should the add come later with another host,
  // apply_image_add refuses it.
  if (add_host && *add_host != item_id) {
    return rejected(fmt::format("image_tombstone 的 item_id 与其 add 不一致:{} vs {}", item_id,
                                *add_host));
  }
  // The counter stays and nothing is renumbered: the numbers of deleted
  // images are never handed out again on this device.
  auto deleted = conn.execute_cached("DELETE FROM item_image WHERE id = ?1", image_id);
  // Deleting no row is a success too, so a tombstone that comes before the image's bytes is still
  // Applied.
  if (!deleted) {
    return db_err(fmt::format("回放 image_tombstone 失败({})", image_id), deleted.error());
  }
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
