#include "clock/clock.h"

#include <chrono>

#include "clock/ulid.h"

namespace quorvel::clock {

Result<uint64_t> wall_ms_of(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (now.time_since_epoch().count() < 0) return fail("系统时钟早于 1970,拒绝取号");
  return static_cast<uint64_t>(ms);
}

Result<uint64_t> wall_now_ms() { return wall_ms_of(std::chrono::system_clock::now()); }

Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key) {
  // Read before every chunk a device serves, among others: cached.
  return conn.query_text_cached("SELECT value FROM sync_meta WHERE key = ?1", key);
}

namespace {

bool before(const Watermark& a, const Watermark& b) {
  return a.wall_ms < b.wall_ms || (a.wall_ms == b.wall_ms && a.counter < b.counter);
}

// The committed (or this transaction's) `last_hlc`; (0, 0) without a row.
Result<Watermark> stored_watermark(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached("SELECT value FROM sync_meta WHERE key = 'last_hlc'"));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return Watermark{};
  return parse_watermark(stmt.column_text(0));
}

}  // namespace

Result<Clock> Clock::load(db::Connection& conn) {
  QV_ASSIGN(std::optional<std::string> device, meta_get(conn, "device_id"));
  if (!device) {
    device = new_ulid();
    QV_TRY(conn.execute("INSERT INTO sync_meta (key, value) VALUES (?1, ?2)", "device_id",
                        *device));
  }
  QV_ASSIGN(Watermark mark, stored_watermark(conn));
  // The stored watermark can be behind the log: spaces written before the
  // watermark followed every committed observation may hold remote ops
  // above it. A clock resumed below them would stamp a later local edit
  // before an op this device already applied, and lose it by
  // last-writer-wins. The unique index on hlc makes this one lookup.
  QV_ASSIGN(std::optional<std::string> newest, conn.query_text("SELECT MAX(hlc) FROM oplog"));
  if (newest) {
    QV_ASSIGN(Watermark logged, parse_watermark(std::string_view(*newest).substr(0, WATERMARK_LEN)));
    if (before(mark, logged)) mark = logged;
  }
  return Clock{*device, mark.wall_ms, mark.counter};
}

Result<Hlc> Clock::tick(db::Connection& conn) { return tick_at(conn, wall_now_ms()); }

Result<Hlc> Clock::tick_at(db::Connection& conn, const Result<uint64_t>& now_ms) {
  if (!now_ms) return now_ms.error();
  uint64_t now = *now_ms;
  if (wall_ms < now) {
    wall_ms = now;
    counter = 0;
  } else {
    // The wall clock stood still or went back: count on within our millisecond.
    // An exhausted counter (a peer's far-future stamp may have left it at its
    // maximum) moves on to the next millisecond, which is still greater than
    // every stamp before, instead of refusing every local op until the wall
    // clock catches up.
    if (counter == MAX_COUNTER) {
      ++wall_ms;
      counter = 0;
    } else {
      ++counter;
    }
  }
  QV_TRY(persist(wall_ms, counter, conn));
  return Hlc{wall_ms, counter, device_id};
}

Status Clock::observe(db::Connection& conn, const Hlc& remote) {
  const Watermark seen{remote.wall_ms, remote.counter};
  if (before(Watermark{wall_ms, counter}, seen)) {
    wall_ms = remote.wall_ms;
    counter = remote.counter;
    return persist(wall_ms, counter, conn);
  }
  // The clock in memory may be ahead of what is stored: a tick or an
  // observation whose transaction rolled back raised it. The stored
  // watermark must still reach every committed op's HLC, or after a
  // restart this device would stamp its next op below one it applied.
  QV_ASSIGN(Watermark stored, stored_watermark(conn));
  if (!before(stored, seen)) return {};
  return persist(remote.wall_ms, remote.counter, conn);
}

Status Clock::persist(uint64_t wall, uint32_t count, db::Connection& conn) {
  QV_TRY(conn.execute_cached(
      "INSERT INTO sync_meta (key, value) VALUES ('last_hlc', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      encode_watermark(wall, count)));
  return {};
}

}  // namespace quorvel::clock
