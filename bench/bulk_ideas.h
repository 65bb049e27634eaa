// A large space filled in bulk (one transaction of set-based inserts), not
// through the notebook: every item is an inbox idea born by one create op
// and edited by content set_field ops, its row holding the last content.
// The create payload and the row's other columns are copied from an idea
// captured by the notebook in a scratch space, so the bulk space passes the
// strict battery, which is checked once after filling.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_space.h"
#include "notes/ideas.h"
#include "sync/boot/battery.h"

namespace quorvel::bench_support {

struct BulkIdeas {
  int64_t items = 100'000;
  int64_t ops_per_item = 10;  // one create, then content edits
  // The content of op k (from 1) of item i (from 0), an SQL expression over
  // i and k; the row holds it for the last k. A constant of the benchmark.
  std::string_view content_sql = "'c' || (k - 1) || '-' || i";
  // Runs the strict battery once after filling; a caller that certifies
  // the space itself (a snapshot is made of it) skips the second run.
  bool certify = true;
};

namespace detail {

// The create payload and row of one idea as the notebook writes them.
struct IdeaTemplate {
  std::string payload;
  std::string row;  // the items row as a JSON object
};

inline IdeaTemplate capture_template() {
  BenchSpace scratch("bulk-template");
  std::string id = must(notes::capture(scratch.conn, scratch.clock, "模板"));
  IdeaTemplate t;
  t.payload = must(scratch.conn.query_text(
                       "SELECT payload FROM oplog WHERE entity = 'item' AND kind = 'create'"))
                  .value();
  t.row = must(scratch.conn.query_text(
                   "SELECT json_object('stage', stage, 'created_at', created_at, 'updated_at', "
                   "updated_at, 'born_stage', born_stage, 'born_device', born_device) "
                   "FROM items WHERE id = ?1",
                   id))
              .value();
  return t;
}

}  // namespace detail

inline void fill_bulk_ideas(db::Connection& conn, const BulkIdeas& shape) {
  constexpr const char* kBulkDevice = "01HZZZZZZZZZZZZZZZZZZZZZZB";
  const detail::IdeaTemplate t = detail::capture_template();
  const std::string content(shape.content_sql);
  must(conn.exec("BEGIN"));
  must(conn.exec("INSERT INTO sync_replay_active (flag) VALUES (1)"));
  // Op k of item i is seq i * ops + k; the HLC's milliseconds follow the
  // seq, so seq order and HLC order agree. Hex digits are all Crockford
  // characters, so printf makes valid ids.
  must(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1), "
      "k(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM k WHERE k < ?2) "
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "SELECT printf('%026X', i * ?2 + k), "
      "printf('%013x-%08x-%s', 1600000000000 + i * ?2 + k, 0, ?3), 'item', "
      "printf('1%025X', i), CASE k WHEN 1 THEN 'create' ELSE 'set_field' END, "
      "CASE k WHEN 1 THEN json_set(?4, '$.content', " + content + ") "
      "ELSE json_object('field', 'content', 'value', " + content + ") END, "
      "i * ?2 + k FROM n, k",
      shape.items, shape.ops_per_item, std::string(kBulkDevice), t.payload));
  must(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1), "
      "k(k) AS (SELECT ?2) "
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "SELECT printf('1%025X', i), " + content + ", ?3 ->> 'stage', "
      "json_extract(?4, '$.created_at'), ?3 ->> 'updated_at', json_extract(?4, '$.born_stage'), "
      "json_extract(?4, '$.born_device') FROM n, k",
      shape.items, shape.ops_per_item, t.row, t.payload));
  must(conn.exec("DELETE FROM sync_replay_active"));
  must(conn.exec("COMMIT"));
  if (!shape.certify) return;
  auto certified = sync::boot::strict_battery(conn);
  if (!certified) {
    throw std::runtime_error("the bulk space fails the battery: " + certified.error().message);
  }
}

}  // namespace quorvel::bench_support
