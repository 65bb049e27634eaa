/*
 * Collects the state of an item into one comparable value: its row, the kind of its column,
 * topics, image and comment digests, and the image counter. The row comes first because the kind
 * is looked up from its stage. The first failing read ends the whole call.
 */
#include "move_item/fingerprint.h"

#include "move_item/readers.h"

namespace quorvel::move_item {

Result<Fingerprint> read_fingerprint(db::Connection& conn, std::string_view item_id) {
  Fingerprint fp;
  {
    QV_ASSIGN(db::Statement row,
              conn.query_row("SELECT content, stage, due_on, priority, created_at, archived_at, "
                             "sealed_at, done_at FROM items WHERE id = ?1",
                             item_id));
    QV_ASSIGN(fp.content, row.text_at(0));
    QV_ASSIGN(fp.stage, row.text_at(1));
    QV_ASSIGN(fp.due_on, row.optional_text_at(2));
    QV_ASSIGN(fp.priority, row.optional_int_at(3));
    QV_ASSIGN(fp.created_at, row.text_at(4));
    QV_ASSIGN(fp.archived_at, row.optional_text_at(5));
    QV_ASSIGN(fp.sealed_at, row.optional_text_at(6));
    QV_ASSIGN(fp.done_at, row.optional_text_at(7));
  }
  // The kind comes from the column, not the item row, so the fingerprint can differ although the
  // row itself is unchanged.
  QV_ASSIGN(fp.kind, source_kind_of(conn, fp.stage));
  QV_ASSIGN(fp.topics, read_topics(conn, item_id));
  QV_ASSIGN(fp.images, image_digests(conn, item_id));
  QV_ASSIGN(fp.image_counter, read_counter(conn, item_id));
  QV_ASSIGN(fp.comments, comment_digests(conn, item_id));
  return fp;
}

}  // namespace quorvel::move_item
