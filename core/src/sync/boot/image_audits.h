// The audits that prove the stored images agree with the image ops of the
// log: each row at its item's effective number, each item's counter at
// least its high-water mark, and each row's item, mime, length and bytes as
// its image_add declares.
//
// Read-only, on the main tables of the caller's connection and inside the
// caller's transaction. Each gives nothing or its first failing check as a
// complete sentence ending "整体回滚"; database errors and the numbering's
// own refusal come back unchanged.
#pragma once

#include "base/result.h"
#include "db/sqlite.h"
#include "epoch/image_digests.h"

namespace quorvel::sync::boot {

// Counter range, then per item with image_add ops: its counter against the
// high-water mark (items with a tombstone op are exempt) and every present
// row's seq against its effective number.
Status audit_image_seqs(db::Connection& conn);

// Rows against their image_add op: item and mime, byte length, tombstones
// naming the item of their image_add, then the SHA-256 of each row's bytes,
// read one row at a time (through `digests` when given).
Status audit_image_integrity(db::Connection& conn, epoch::ImageDigests* digests = nullptr);

}  // namespace quorvel::sync::boot
