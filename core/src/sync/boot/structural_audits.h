// Structural audits of a space database: every op of the log has the strict
// shape a received op must have, each origin's seq order and HLC order
// agree, each origin's seqs run 1, 2, ... without a hole, foreign keys hold,
// and no image counter lags behind its item's images.
//
// Each gives nothing or one complete sentence (ending "整体回滚"); a database
// error comes back as SQLite's own text. They run on the main tables inside
// whatever transaction the caller holds, with the database lock of the
// connection held; they write nothing and keep at most one previous row in
// memory.
#pragma once

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

// Walks the log in stored order and gives the first op that breaks the
// strict shape rules as a bare detail (no prefix): "oplog payload 非法
// JSON:..." for a payload the strict reader refuses, the database text for
// a column of the wrong type, "op {id} 形态不过严格校验:..." otherwise.
Status scan_op_shapes(db::Connection& conn);

// scan_op_shapes with its detail wrapped in the audit's sentence.
Status audit_op_shapes(db::Connection& conn);

// Op ids are ULID texts, HLCs parse, and within one origin HLCs rise
// strictly with origin_seq.
Status audit_dual_order(db::Connection& conn);

// Every origin's seqs run 1..n without a hole; PRAGMA foreign_key_check
// reports nothing.
Status audit_contiguity_and_fk(db::Connection& conn);

// Every item with image rows has a counter row, and no counter is below the
// highest image number of its item.
Status audit_counter_governance(db::Connection& conn);

}  // namespace quorvel::sync::boot
