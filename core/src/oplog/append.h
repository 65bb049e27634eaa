// Appending rows to the space's append-only op log. Every change of
// synchronised data is recorded as one op in the same transaction as the
// change. Both routines run inside the caller's open transaction, with the
// space's database lock held (and the clock lock for append_returning).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::oplog {

struct Appended {
  std::string op_id;
  std::string hlc;
};

// How a local op takes its HLC. Both are above every HLC the clock has
// issued or observed.
enum class Stamp {
  Now,  // the clock's next tick at the wall clock's reading
  // The smallest HLC after every one the clock has issued or observed,
  // whatever the wall clock reads: for a repair of an older op, which
  // must sort before any op made after what this device knew.
  AfterLast,
};

// Stamps an op made on this device with the next HLC (persisting the clock's
// watermark), numbers it as this device's highest origin_seq plus one, gives
// it a new ULID and inserts it with the payload in canonical form. A payload
// holding text that is not UTF-8 is refused before the clock ticks.
Result<Appended> append_returning(db::Connection& conn, clock::Clock& clock,
                                  std::string_view entity, std::string_view entity_id,
                                  std::string_view kind, const nlohmann::json& payload,
                                  Stamp stamp = Stamp::Now);

// Stores an op made on another device exactly as received (the payload is
// written again in canonical form). Neither ticks nor observes the clock and
// checks nothing beyond the table's own constraints; the database error comes
// back with its code so that replay can classify it.
Status append_remote(db::Connection& conn, std::string_view op_id, std::string_view hlc,
                     std::string_view entity, std::string_view entity_id, std::string_view kind,
                     const nlohmann::json& payload, int64_t origin_seq);

}  // namespace quorvel::oplog
