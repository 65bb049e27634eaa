#include "move_item/export.h"

#include <fmt/format.h>

#include <set>

#include "move_item/fingerprint.h"
#include "move_item/readers.h"
#include "replay/image_refs.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::move_item {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The item row as the export reads it.
struct SourceRow {
  std::string content;
  std::string stage;
  std::string created_at;
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::optional<std::string> archived_at;
  std::optional<std::string> sealed_at;
  std::optional<std::string> done_at;
};

// Absent when the item does not exist.
Result<std::optional<SourceRow>> read_source_row(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT content, stage, created_at, due_on, priority, archived_at, "
                         "sealed_at, done_at FROM items WHERE id = ?1"));
  QV_TRY(stmt.bind(1, item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<SourceRow>{};
  SourceRow row;
  QV_ASSIGN(row.content, stmt.text_at(0));
  QV_ASSIGN(row.stage, stmt.text_at(1));
  QV_ASSIGN(row.created_at, stmt.text_at(2));
  QV_ASSIGN(row.due_on, stmt.optional_text_at(3));
  QV_ASSIGN(row.priority, stmt.optional_int_at(4));
  QV_ASSIGN(row.archived_at, stmt.optional_text_at(5));
  QV_ASSIGN(row.sealed_at, stmt.optional_text_at(6));
  QV_ASSIGN(row.done_at, stmt.optional_text_at(7));
  return std::optional<SourceRow>{std::move(row)};
}

// The image numbers the content refers to that none of the images has.
std::vector<int64_t> dangling_refs(std::string_view content, const std::vector<ImagePack>& images) {
  std::set<int64_t> refs = replay::referenced_image_seqs(content);
  for (const ImagePack& image : images) refs.erase(image.seq);
  return {refs.begin(), refs.end()};
}

}  // namespace

Result<ExportOutcome> export_item(db::Connection& conn, std::string_view item_id,
                                  int64_t max_image_bytes) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  QV_ASSIGN(std::optional<SourceRow> found, read_source_row(conn, item_id));
  if (!found) return fail("条目不存在");
  SourceRow& row = *found;
  if (row.archived_at || row.sealed_at) {
    return fail("回收站/成就归档中的条目不能移动(史实轴,先还原)");
  }
  QV_ASSIGN(std::string kind, source_kind_of(conn, row.stage));
  QV_ASSIGN(std::string target_stage, target_stage_for(row.stage, kind));

  QV_ASSIGN(int64_t missing, sync::engine::missing_blob_count_for_item(conn, std::string(item_id)));
  if (missing > 0) return ExportOutcome{ImagesPending{missing}};

  // The package keeps every image whole until the move is over: refuse
  // before reading a single byte rather than exhaust memory. The size is
  // rounded up, so a total just over the bound never reads as equal to it.
  QV_ASSIGN(int64_t image_bytes, image_bytes_total(conn, item_id));
  if (image_bytes > max_image_bytes) {
    return fail(fmt::format("配图总量过大({} MB,上限 {} MB),无法移动——请先删去部分配图再移动",
                            (image_bytes + kMiB - 1) / kMiB, max_image_bytes / kMiB));
  }

  QV_ASSIGN(std::vector<ImagePack> images, read_images(conn, item_id));
  std::vector<int64_t> dangling = dangling_refs(row.content, images);
  if (!dangling.empty()) return ExportOutcome{DanglingRefs{std::move(dangling)}};

  auto package = std::make_unique<MovePackage>();
  QV_ASSIGN(package->topics, read_topics(conn, item_id));
  QV_ASSIGN(package->comments, read_comments(conn, item_id));
  QV_ASSIGN(package->fingerprint, read_fingerprint(conn, item_id));
  QV_TRY(tx.commit());

  package->item_id = std::string(item_id);
  package->content = std::move(row.content);
  package->stage = std::move(row.stage);
  package->kind = std::move(kind);
  package->target_stage = std::move(target_stage);
  package->created_at = std::move(row.created_at);
  // An idea takes no due day or priority; one that holds them got them
  // from two devices' writes merged field by field, and its lists never
  // show them. The target space would refuse them on an idea row.
  if (package->kind != "idea") {
    package->due_on = std::move(row.due_on);
    package->priority = row.priority;
  }
  package->done_at = std::move(row.done_at);
  package->images = std::move(images);
  return ExportOutcome{std::move(package)};
}

}  // namespace quorvel::move_item
