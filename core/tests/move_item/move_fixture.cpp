/*
 * Puts a space into the state a move test needs and reads back what happened. Items, image rows
 * and custom columns are inserted with plain SQL, while topics, links, attachments and comments go
 * through the library's own operations. Failed results become std::runtime_error through the two
 * must overloads, so the helpers can return bare ids and strings. The readers at the end take a
 * count of ops to skip, which lets a test look past the ops its setup wrote.
 */
#include "move_item/move_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "clock/hlc.h"
#include "clock/ulid.h"
#include "comments/comments.h"
#include "images/images.h"
#include "notes/topics.h"
#include "oplog/append.h"
#include "oplog/writers.h"
#include "repo/topics.h"

namespace quorvel::move_item::testing {
namespace {

using quorvel::testing::must_exec;

// Takes the result by value so that its content can be moved out, which also suits types that
// cannot be copied. It throws because a gtest ASSERT_ macro works only in functions returning
// void, and the callers here return values.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}

void must(Status status) {
  if (!status) throw std::runtime_error(status.error().message);
}

const std::string kPeer = "01HZZZZZZZZZZZZZZZZZZZZZZA";

}  // namespace

std::string add_item(TestSpace& space, const ItemSpec& spec) {
  std::string id = clock::new_ulid();
  // ?3 fills both stage and born_stage, and ?4 both created_at and updated_at, so the item looks
  // as if it was never moved or edited since birth. born_device is read from sync_meta, which
  // makes the item local to this space.
  auto stmt = must(space.conn.prepare(
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device, "
      "position, due_on, priority) VALUES (?1, ?2, ?3, ?4, ?4, ?3, "
      "(SELECT value FROM sync_meta WHERE key = 'device_id'), ?5, ?6, ?7)"));
  // Binds ?1 to ?6 in argument order; ?7 is left for the optional priority below.
  must(stmt.bind_all(id, spec.content, spec.stage, spec.created_at, spec.position, spec.due_on));
  must(spec.priority ? stmt.bind(7, *spec.priority) : stmt.bind(7, db::Null{}));
  must(stmt.run());
  return id;
}

std::string add_task(TestSpace& space, const std::string& stage, const std::string& content,
                     const std::string& position) {
  ItemSpec spec;
  spec.stage = stage;
  spec.content = content;
  spec.position = position;
  return add_item(space, spec);
}

std::string add_topic(TestSpace& space, const std::string& title) {
  return must(notes::create_topic(space.conn, space.clock, title));
}

void link(TestSpace& space, const std::string& item_id, const std::string& topic_id) {
  must(repo::link_item_topic(space.conn, item_id, topic_id));
}

std::string attach(TestSpace& space, const std::string& item_id, const std::string& bytes,
                   const std::string& mime) {
  // The iterator copy keeps zero bytes inside the string, and a char such as \x89 arrives as 0x89
  // whether or not char is signed.
  std::vector<unsigned char> data(bytes.begin(), bytes.end());
  return must(images::attach(space.conn, space.clock, item_id, data, mime)).id;
}

std::string image_row(TestSpace& space, const std::string& item_id, int64_t seq,
                      const std::string& bytes) {
  std::string id = clock::new_ulid();
  std::vector<unsigned char> data(bytes.begin(), bytes.end());
  auto stmt =
      must(space.conn.prepare("INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
                              "VALUES (?1, ?2, ?3, ?4, 'image/png', '2026-09-01T00:00:00Z')"));
  // Fills ?1 to ?3; the blob is bound separately at index 4.
  must(stmt.bind_all(id, item_id, seq));
  must(stmt.bind_blob(4, data.data(), data.size()));
  must(stmt.run());
  // The counter only moves up: with last_seq at 5, a row numbered 3 leaves it at 5 and a row
  // numbered 8 raises it to 8.
  must(space.conn.execute(
      "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2) "
      "ON CONFLICT(item_id) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq)",
      item_id, seq));
  return id;
}

std::string comment(TestSpace& space, const std::string& item_id, const std::string& text) {
  return must(comments::add(space.conn, space.clock, item_id, text));
}

std::string add_custom_column(TestSpace& space, const std::string& title) {
  std::string id = clock::new_ulid();
  must(
      space.conn.execute("INSERT INTO board_column (id, title, kind, system, position, created_at) "
                         "VALUES (?1, ?2, 'task', 0, 'a6', '2026-09-04T00:00:00.000Z')",
                         id, title));
  return id;
}

void tombstone_column_as_replay(TestSpace& space, const std::string& column_id) {
  // The replay flag is set and cleared inside one transaction, so the committed state does not
  // contain it.
  must_exec(space.conn, "BEGIN");
  must_exec(space.conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  // Appended first because its op_id and hlc go into the apply row, and the same hlc becomes the
  // column's tombstoned_at. All three records must agree.
  oplog::Appended op = must(oplog::board_column_tombstone(space.conn, space.clock, column_id));
  must(space.conn.execute(
      "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
      "VALUES (?1, ?2, NULL, ?3, 'apply_min')",
      column_id, op.op_id, op.hlc));
  must(space.conn.execute("UPDATE board_column SET tombstoned_at = ?2 WHERE id = ?1", column_id,
                          op.hlc));
  must_exec(space.conn, "DELETE FROM sync_replay_active");
  must_exec(space.conn, "COMMIT");
}

void announce_image_from_peer(TestSpace& space, const std::string& item_id, int64_t seq) {
  // seq is added to the first field, so announcements with different numbers get different stamps:
  // seq 2 gives 1'800'000'000'002.
  std::string hlc =
      clock::Hlc{1'800'000'000'000ULL + static_cast<uint64_t>(seq), 0, kPeer}.encode();
  // The two fresh ids name the op and the image. No item_image row is inserted, so the image
  // exists here as an announcement only.
  must(oplog::append_remote(space.conn, clock::new_ulid(), hlc, "image", clock::new_ulid(),
                            "image_add",
                            {{"bytes", 1},
                             {"item_id", item_id},
                             {"mime", "image/png"},
                             {"seq", seq},
                             {"sha256", std::string(64, '0')}},
                            seq));
}

std::unique_ptr<MovePackage> export_package(TestSpace& space, const std::string& item_id) {
  Result<ExportOutcome> exported = export_item(space.conn, item_id);
  if (!exported) throw std::runtime_error("export failed: " + exported.error().message);
  // Points into exported, so the package has to be moved out before that local goes away. An
  // outcome of another kind gives a null pointer.
  auto* package = std::get_if<std::unique_ptr<MovePackage>>(&*exported);
  if (package == nullptr) throw std::runtime_error("export gave no package");
  return std::move(*package);
}

std::vector<std::string> op_lines_after(db::Connection& conn, size_t skip) {
  std::vector<std::string> lines = quorvel::testing::op_lines(conn);
  // The clamp keeps the iterator in range: skipping 5 of 3 lines erases all 3 and returns an empty
  // list.
  lines.erase(lines.begin(),
              lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
  return lines;
}

std::vector<std::string> op_kinds_after(db::Connection& conn, size_t skip) {
  std::vector<std::string> kinds;
  std::vector<quorvel::testing::OpRow> rows = quorvel::testing::ops(conn);
  for (size_t i = skip; i < rows.size(); ++i) kinds.push_back(rows[i].entity + " " + rows[i].kind);
  return kinds;
}

std::string scalar(db::Connection& conn, const std::string& sql) {
  // An SQL NULL and the text 'NULL' come back as the same string, so a test that must tell them
  // apart needs IS NULL in its query.
  auto row = must(conn.query_row(sql));
  if (row.column_is_null(0)) return "NULL";
  return row.column_text(0);
}

}  // namespace quorvel::move_item::testing
