#include "sync/engine/missing_blobs.h"

#include "db/text_column.h"

namespace quorvel::sync::engine {

Result<std::set<std::string>> missing_blobs_where(db::Connection& conn,
                                                  const std::optional<std::string>& item_id) {
  // The tombstone probes go through the op log's (entity, entity_id) index;
  // an image_tombstone op only ever belongs to entity "image". The item id
  // is matched as a JSON text: json_extract cuts a text at an escaped
  // U+0000, and "X\u0000Y" must not pass for item X. The item probe keeps
  // the extracted id for the index and checks the whole text besides.
  QV_ASSIGN(db::Statement stmt,
            conn.prepare(
                "SELECT a.entity_id FROM oplog a "
                "WHERE a.entity = 'image' AND a.kind = 'image_add' "
                "AND (?1 IS NULL OR (a.payload -> '$.item_id') = json_quote(?1)) "
                "AND NOT EXISTS (SELECT 1 FROM oplog t WHERE t.entity = 'image' "
                "AND t.entity_id = a.entity_id AND t.kind = 'image_tombstone') "
                "AND NOT EXISTS (SELECT 1 FROM oplog d WHERE d.entity = 'item' "
                "AND d.entity_id = json_extract(a.payload, '$.item_id') "
                "AND json_quote(d.entity_id) = (a.payload -> '$.item_id') AND d.kind = 'tombstone') "
                "AND NOT EXISTS (SELECT 1 FROM item_image i WHERE i.id = a.entity_id)"));
  QV_TRY(stmt.bind_all(item_id));
  std::set<std::string> missing;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string image_id, stmt.text_at(0));
    missing.insert(std::move(image_id));
  }
  return missing;
}

Result<std::vector<std::string>> images_of_item(db::Connection& conn, const std::string& item_id) {
  // Matched as a JSON text, like the item filter above, so that an id with
  // an escaped U+0000 names only its own item.
  return db::text_column(conn,
                         "SELECT entity_id FROM oplog WHERE entity = 'image' AND kind = 'image_add' "
                         "AND (payload -> '$.item_id') = json_quote(?1)",
                         item_id);
}

Result<int64_t> pending_blob_count(db::Connection& conn) {
  QV_ASSIGN(auto missing, missing_blobs_where(conn, std::nullopt));
  return static_cast<int64_t>(missing.size());
}

Result<int64_t> missing_blob_count_for_item(db::Connection& conn, const std::string& item_id) {
  QV_ASSIGN(auto missing, missing_blobs_where(conn, item_id));
  return static_cast<int64_t>(missing.size());
}

}  // namespace quorvel::sync::engine
