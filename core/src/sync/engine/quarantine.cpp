// Parking a rejected op in the quarantine table, one row per origin, and
// releasing parked ops that a newer validator accepts.
#include "sync/engine/quarantine.h"

#include <fmt/format.h>

#include "base/sha256.h"
#include "repo/time_text.h"
#include "replay/shape.h"
#include "sync/engine/engine.h"

namespace quorvel::sync::engine {

std::string_view cut_on_char_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text is longer than limit here, so text[end] can be read. For two 3-byte characters and limit
  // 4, text[4] is a continuation byte and text[3] a lead byte, so end stops at 3 and one whole
  // character is kept.
  size_t end = limit;
  // Back off over continuation bytes (10xxxxxx) to the start of the
  // character that the limit cuts.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Writes the row first and updates quarantined, quarantine_relay_last and slots only after it
// succeeds, so a failed insert doesn't leave the origin marked as parked without a row.
Status Engine::quarantine_origin(db::Connection& conn, const std::string& origin,
                                 const replay::RemoteOp& op, const std::string& reason,
                                 const std::string& from, Outputs& outputs) {
  // The shape check runs again to label the row: an op that passes it was rejected at a later
  // stage, recorded as "apply".
  const char* stage = replay::validate_op_shape(op).ok() ? "apply" : "shape";
  const std::string stored_reason(cut_on_char_boundary(reason, kReasonLimit));
  const std::string json = replay::to_json_bytes(op);
  // JSON of exactly 262,144 bytes is kept; one byte more and only its hash is stored.
  // reverify_quarantined skips such rows, as there is no op to rebuild.
  const bool whole = json.size() <= kOpBlobLimit;

  QV_ASSIGN(db::Statement quota,
            conn.query_row("SELECT COUNT(*), COALESCE(SUM(COALESCE(length(op_blob), 0) + "
                           "length(reason)), 0) FROM sync_quarantine"));
  const int64_t rows = quota.column_int64(0);
  const int64_t total = quota.column_int64(1);
  // The check counts one more row and the full JSON size, even if the upsert replaces a row or
  // only a hash is stored. With 62 rows the new total of 63 passes; with 63 it trips the breaker.
  if (rows + 1 > kQuarantineRowQuota ||
      total + static_cast<int64_t>(json.size()) > kQuarantineByteQuota) {
    // The breaker, not the quota, stops further intake: the row is still
    // written, so no rejected op is ever lost.
    QV_TRY(trip_breaker(conn, "隔离额度到顶(行数或总字节)", outputs));
  }

  // ?8 fills both relay columns of a new row. On conflict relay_from_first is left out of the
  // update, so it keeps the device that delivered the origin's first parked op.
  QV_ASSIGN(db::Statement insert,
            conn.prepare("INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, "
                         "op_sha256, reason, error_stage, relay_from_first, relay_from_last, "
                         "validator_ver, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10) "
                         "ON CONFLICT(origin) DO UPDATE SET op_id = excluded.op_id, origin_seq = "
                         "excluded.origin_seq, op_blob = excluded.op_blob, op_sha256 = "
                         "excluded.op_sha256, reason = excluded.reason, error_stage = "
                         "excluded.error_stage, relay_from_last = excluded.relay_from_last, "
                         "validator_ver = excluded.validator_ver, at = excluded.at"));
  QV_TRY(insert.bind(1, origin));
  QV_TRY(insert.bind(2, op.op_id));
  QV_TRY(insert.bind(3, op.origin_seq));
  if (whole) {
    QV_TRY(insert.bind_blob(4, json.data(), json.size()));
    QV_TRY(insert.bind(5, db::Null{}));
  } else {
    QV_TRY(insert.bind(4, db::Null{}));
    QV_TRY(insert.bind(5, sha256_hex(std::span(
                              reinterpret_cast<const unsigned char*>(json.data()), json.size()))));
  }
  QV_TRY(insert.bind(6, stored_reason));
  QV_TRY(insert.bind(7, stage));
  QV_TRY(insert.bind(8, from));
  QV_TRY(insert.bind(9, VALIDATOR_VER));
  QV_TRY(insert.bind(10, repo::now_iso()));
  QV_TRY(insert.run());

  quarantined.insert(origin);
  quarantine_relay_last[origin] = from;
  // Drops the origin's other buffered ops too; on_ops turns its frames away while it stays in
  // quarantined.
  slots.erase(origin);
  outputs.push_back(event_output(event::OpQuarantined{origin, from, stored_reason}));
  return {};
}

Status Engine::reverify_quarantined(db::Connection& conn, clock::Clock& clock, Outputs& outputs) {
  struct Row {
    std::string origin;
    std::string blob;
  };
  // The batch is copied out and the statement closed before the loop below updates and deletes
  // rows of the same table.
  std::vector<Row> batch;
  {
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("SELECT origin, op_blob FROM sync_quarantine WHERE validator_ver < ?1 "
                           "AND op_blob IS NOT NULL LIMIT ?2"));
    QV_TRY(stmt.bind_all(VALIDATOR_VER, kReverifyBatch));
    for (;;) {
      QV_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      QV_ASSIGN(std::string origin, stmt.text_at(0));
      auto bytes = stmt.column_blob_view(1);
      batch.push_back(Row{std::move(origin), std::string(bytes.begin(), bytes.end())});
    }
  }
  // Set before any row is handled, so an early error return leaves the pass due again; only the
  // last assignment can clear it.
  reverify_due = true;

  for (const Row& row : batch) {
    // Marks a row that still fails as checked by this validator. Without it the SELECT would
    // return the same rows on each pass and could keep later ones from their turn.
    auto restamp = [&]() -> Status {
      QV_TRY(conn.execute("UPDATE sync_quarantine SET validator_ver = ?2 WHERE origin = ?1",
                          row.origin, VALIDATOR_VER));
      return {};
    };
    auto op = replay::from_json_bytes(row.blob);
    if (!op) {
      QV_TRY(restamp());
      continue;
    }
    QV_ASSIGN(std::optional<std::string> relay,
              conn.query_text("SELECT relay_from_last FROM sync_quarantine WHERE origin = ?1",
                              row.origin));
    if (!replay::validate_op_shape(*op).ok()) {
      QV_TRY(restamp());
      continue;
    }
    QV_ASSIGN(int64_t w, watermark(conn, row.origin));
    // A byte count of 0 makes slot_insert measure the op itself.
    QV_TRY(slot_insert(conn, row.origin,
                       PendingOp{std::move(op).value(), relay.value_or("unknown"), 0}, outputs));
    // A member, not a local: if a later step fails, the next call still drains, even when its own
    // batch is empty.
    reverify_more = true;
    QV_TRY(conn.execute("DELETE FROM sync_quarantine WHERE origin = ?1", row.origin));
    quarantined.erase(row.origin);
    quarantine_relay_last.erase(row.origin);
    // Frames of this origin were dropped while it was parked, so its ops are asked for again from
    // just past the watermark: at watermark 41, from 42. The slot records that this Want has gone
    // out.
    if (auto slot = slots.find(row.origin); slot != slots.end()) slot->second.wanted_from = w + 1;
    outputs.push_back(want_to_all(row.origin, w + 1));
  }

  if (reverify_more) {
    QV_TRY(drain(conn, clock, outputs));
    QV_TRY(outbound(conn, outputs));
    reverify_more = false;
  }
  // A full batch of 16 may have left rows behind, so another pass is due; 15 or fewer means the
  // query ran out.
  reverify_due = static_cast<int64_t>(batch.size()) == kReverifyBatch;
  return {};
}

}  // namespace quorvel::sync::engine
