// The strict battery: the one call that certifies a whole space database as
// exactly what its op log implies, before the space may serve a snapshot,
// before a sync account is created for it, and before op-log compaction
// commits.
//
// Read-only; it opens no transaction of its own, so inside the caller's
// transaction it sees that transaction's rows. The caller holds the
// database lock of the connection.
#pragma once

#include "base/result.h"
#include "db/sqlite.h"
#include "epoch/image_digests.h"

namespace quorvel::sync::boot {

// Runs op shapes, dual order, seq contiguity with foreign keys, tombstone
// resurrection, image counters, the op-backed battery, the seed columns and
// the empty tombstone registry, in that order; gives nothing or the first
// failure text unchanged (callers wrap it in their own sentence). With
// `digests`, an image row read again unchanged takes its known digest.
Status strict_battery(db::Connection& conn, epoch::ImageDigests* digests = nullptr);

}  // namespace quorvel::sync::boot
