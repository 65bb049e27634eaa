// Proof that the op log's constraints still refuse what they must and take
// what they must: probe rows are inserted, updated and deleted inside a
// savepoint that is always rolled back, so none survives.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::epoch {

// An HLC far beyond any real clock reading (wall part 2^45 - 1 ms) with the
// given counter and device.
std::string probe_hlc(const std::string& device_id, uint32_t counter);

// Runs every probe under `device_id`, which must have no op in the log (so
// that the probes' sequence numbers meet no real op): give it a fresh one.
// A probe meant to be refused passes only when the constraint it probes
// refuses it (the CHECK, or the append-only trigger), not when something
// else, such as a unique index, happens to. Fails with the first failing
// probe's text, or the database's text.
Status schema_probes(db::Connection& conn, const std::string& device_id);

}  // namespace quorvel::epoch
