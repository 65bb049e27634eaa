#include "sync/engine/blob_read.h"

#include <fmt/format.h>

#include "db/blob_reader.h"

namespace quorvel::sync::engine {

Result<std::optional<std::vector<uint8_t>>> read_blob_chunk(db::Connection& conn,
                                                            const BlobServe& job, int64_t idx) {
  if (idx < 0 || idx >= blob_chunk_count(job.size)) {
    return fail(fmt::format("内部错:块序号 {} 越过 {} 的总块数", idx, job.image_id));
  }
  {
    // The row the pull was answered from must still be that image with
    // that length: a row deleted, or replaced under the same rowid, gives
    // no chunk rather than somebody else's bytes.
    QV_ASSIGN(db::Statement row,
              conn.prepare_cached("SELECT id, length(data) FROM item_image WHERE rowid = ?1"));
    QV_TRY(row.bind(1, job.rowid));
    QV_ASSIGN(bool found, row.step());
    if (!found) return std::optional<std::vector<uint8_t>>{};
    QV_ASSIGN(std::optional<std::string> id, row.optional_text_at(0));
    if (id != job.image_id || row.column_int64(1) != job.size) {
      return std::optional<std::vector<uint8_t>>{};
    }
  }
  QV_ASSIGN(db::BlobReader blob, db::BlobReader::open(conn, "main", "item_image", "data", job.rowid));
  std::vector<uint8_t> chunk(static_cast<size_t>(blob_chunk_len(job.size, idx)));
  QV_TRY(blob.read(idx * kBlobChunkBytes, chunk));
  return std::optional<std::vector<uint8_t>>{std::move(chunk)};
}

}  // namespace quorvel::sync::engine
