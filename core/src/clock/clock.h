// The per-space hybrid logical clock: this device's id in the space and the
// largest (wall_ms, counter) it has issued or observed, mirrored in the
// space's sync_meta row `last_hlc` inside the caller's transaction.
//
// A plain value with no lock of its own: the application keeps it behind the
// space's clock mutex, taken after the database mutex. It only moves forward
// in memory; a rolled-back tick or observation leaves it ahead of the stored
// watermark, which only makes the next HLC larger still. What is stored never
// depends on that lead: an observation stores any HLC above the stored
// watermark, and loading resumes at least at the op log's newest HLC, so no
// local op is ever stamped below an op the space holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/hlc.h"
#include "db/sqlite.h"

namespace quorvel::clock {

// Milliseconds since 1970 of the system clock; fails with
// "系统时钟早于 1970,拒绝取号" when the clock is set before 1970.
Result<uint64_t> wall_now_ms();
// The same rule for a given instant (lets tests pin the wall clock).
Result<uint64_t> wall_ms_of(std::chrono::system_clock::time_point now);

// One sync_meta value; nullopt when the key has no row.
Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key);

struct Clock {
  std::string device_id;
  uint64_t wall_ms = 0;
  uint32_t counter = 0;

  // Reads (and on a fresh database creates) the device id and resumes from
  // the stored watermark or the op log's newest HLC, whichever is larger.
  // Runs inside whatever transaction the caller holds.
  static Result<Clock> load(db::Connection& conn);

  // The next HLC for a local op; persists the new watermark.
  Result<Hlc> tick(db::Connection& conn);
  // tick with the wall-clock reading given (or its failure).
  Result<Hlc> tick_at(db::Connection& conn, const Result<uint64_t>& now_ms);

  // Takes a remote HLC's pair when it is greater than ours and persists it;
  // persists it also when only the stored watermark is below it (ours ran
  // ahead in a rolled-back transaction); otherwise changes and writes
  // nothing. The remote device id plays no part.
  Status observe(db::Connection& conn, const Hlc& remote);

  // Writes the watermark of (wall_ms, counter) as `last_hlc`.
  static Status persist(uint64_t wall_ms, uint32_t counter, db::Connection& conn);
};

}  // namespace quorvel::clock
