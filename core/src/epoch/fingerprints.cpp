#include "epoch/fingerprints.h"

#include <fmt/format.h>

#include <deque>
#include <string_view>

#include "db/text_column.h"
#include "epoch/image_hash_pool.h"

namespace quorvel::epoch {
namespace {

// "∅" stands for NULL in nullable columns; quote() keeps NULL and text
// apart where a column may hold either.
constexpr std::string_view kRowReads[] = {
    "SELECT key||'|'||quote(name) FROM space_profile ORDER BY key",
    "SELECT device_id||'|'||quote(alias) FROM device_profile ORDER BY device_id",
    "SELECT id||'|'||content||'|'||stage||'|'||created_at||'|'||updated_at "
    "||'|'||COALESCE(archived_at,'∅')||'|'||COALESCE(due_on,'∅')||'|'||COALESCE(priority,'∅') "
    "||'|'||COALESCE(position,'∅')||'|'||COALESCE(sealed_at,'∅')||'|'||COALESCE(born_stage,'∅') "
    "||'|'||COALESCE(done_at,'∅')||'|'||COALESCE(born_device,'∅') FROM items ORDER BY id",
    "SELECT id||'|'||title||'|'||created_at||'|'||updated_at||'|'||COALESCE(color,'∅') "
    "||'|'||COALESCE(position,'∅')||'|'||quote(kind) FROM topics ORDER BY id",
    "SELECT id||'|'||title||'|'||kind||'|'||system||'|'||position||'|'||created_at "
    "||'|'||(tombstoned_at IS NOT NULL) FROM board_column ORDER BY id",
    "SELECT item_id||'|'||topic_id FROM item_topic ORDER BY item_id, topic_id",
    "SELECT item_id||'|'||last_seq FROM item_image_counter ORDER BY item_id",
    "SELECT revision_id||'|'||item_id||'|'||content||'|'||archived_at FROM item_revisions "
    "ORDER BY revision_id",
    "SELECT id||'|'||item_id||'|'||content||'|'||created_at||'|'||quote(born_device) "
    "FROM item_comment ORDER BY id",
};

// Each image reduced to its digest: the bytes are read here, on the
// connection's thread, and hashed on the pool's, a bounded number at once;
// a row whose digest the memo knows takes it at once.
Result<std::vector<std::string>> image_rows(db::Connection& conn, ImageDigests* digests) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT id, item_id, seq, mime, created_at, data FROM item_image "
                         "ORDER BY id"));
  std::vector<std::string> rows;
  // The rows whose digest is being worked out, oldest first, as the pool
  // gives the digests back.
  struct Hashing {
    std::size_t row;
    std::string id;
    std::size_t size;
  };
  std::deque<Hashing> hashing;
  ImageHashPool pool;
  auto take_oldest = [&] {
    Hashing& oldest = hashing.front();
    std::string digest = pool.take();
    rows[oldest.row] += digest;
    if (digests != nullptr) digests->remember(oldest.id, oldest.size, std::move(digest));
    hashing.pop_front();
  };
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string id, stmt.text_at(0));
    QV_ASSIGN(std::string item_id, stmt.text_at(1));
    QV_ASSIGN(std::string mime, stmt.text_at(3));
    QV_ASSIGN(std::string created_at, stmt.text_at(4));
    QV_ASSIGN(int64_t seq, stmt.int_at(2));
    QV_ASSIGN(auto data, stmt.blob_at(5));
    rows.push_back(fmt::format("{}|{}|{}|{}|{}|", id, item_id, seq, mime, created_at));
    if (const std::string* known = digests != nullptr ? digests->known(id, data.size()) : nullptr) {
      rows.back() += *known;
      continue;
    }
    if (pool.full()) take_oldest();
    pool.submit(data);
    hashing.push_back({rows.size() - 1, std::move(id), data.size()});
  }
  while (!hashing.empty()) take_oldest();
  return rows;
}

}  // namespace

Result<Fingerprint> table_fingerprints(db::Connection& conn, ImageDigests* digests) {
  Fingerprint lists;
  lists.reserve(std::size(kRowReads) + 1);
  for (std::string_view sql : kRowReads) {
    QV_ASSIGN(std::vector<std::string> rows, db::text_column(conn, sql));
    lists.push_back(std::move(rows));
  }
  QV_ASSIGN(std::vector<std::string> images, image_rows(conn, digests));
  lists.push_back(std::move(images));
  return lists;
}

}  // namespace quorvel::epoch
