#include "oplog/append.h"

#include "clock/ulid.h"
#include "oplog/canonical_json.h"

namespace quorvel::oplog {
namespace {

constexpr std::string_view kInsertOp =
    "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace

Result<Appended> append_returning(db::Connection& conn, clock::Clock& clock,
                                  std::string_view entity, std::string_view entity_id,
                                  std::string_view kind, const nlohmann::json& payload,
                                  Stamp stamp) {
  // Refused before the clock ticks, so a refused op leaves no trace at all.
  QV_ASSIGN(std::string payload_text, checked_canonical_json(payload));
  // A tick at the clock's own millisecond counts on from the last HLC.
  QV_ASSIGN(clock::Hlc hlc,
            stamp == Stamp::Now ? clock.tick(conn) : clock.tick_at(conn, clock.wall_ms));
  // The unique (origin, origin_seq) index serves this lookup, and makes any
  // second writer that took the same number fail loudly at the insert.
  QV_ASSIGN(std::optional<int64_t> next,
            conn.query_int_cached("SELECT COALESCE(MAX(origin_seq), 0) + 1 FROM oplog WHERE origin = ?1",
                                  hlc.device_id));
  Appended appended{clock::new_ulid(), hlc.encode()};
  QV_TRY(conn.execute_cached(kInsertOp, appended.op_id, appended.hlc, entity, entity_id, kind,
                             payload_text, next.value_or(1)));
  return appended;
}

Status append_remote(db::Connection& conn, std::string_view op_id, std::string_view hlc,
                     std::string_view entity, std::string_view entity_id, std::string_view kind,
                     const nlohmann::json& payload, int64_t origin_seq) {
  QV_TRY(conn.execute_cached(kInsertOp, op_id, hlc, entity, entity_id, kind, canonical_json(payload),
                             origin_seq));
  return {};
}

}  // namespace quorvel::oplog
