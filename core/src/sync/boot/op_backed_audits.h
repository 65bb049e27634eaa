// The audits that prove a space's replicated tables are exactly what its op
// log implies: every row born of exactly one op, every op-changed column at
// its last-writer-wins value, every topic link where the observed-remove set
// of the link ops puts it, and no op waiting for a parent that never comes.
//
// All of them only read, on the main tables of the caller's connection and
// inside whatever transaction the caller holds (the caller holds the space's
// database lock). Each gives nothing, or its first failing check as a
// complete sentence ending "整体回滚"; a database error comes back as
// SQLite's own text, unchanged.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "db/sqlite.h"
#include "epoch/image_digests.h"

namespace quorvel::sync::boot {

// Rows that lack the op that must have created them, per table. The six
// seed board columns have no create op and are never counted.
struct UnbackedRows {
  int64_t item = 0;
  int64_t topic = 0;
  int64_t link = 0;
  int64_t image = 0;
  int64_t comment = 0;
  int64_t board_column = 0;

  int64_t total() const { return item + topic + link + image + comment + board_column; }
  friend bool operator==(const UnbackedRows&, const UnbackedRows&) = default;
};

// The whole op-backed family in its fixed order: create multiplicity,
// unbacked rows, op preconditions, field registers, created entities without
// rows, board columns, topic links, image numbering and integrity, then the
// space profile, device profiles and comments (label "本库"). With
// `digests`, an image row read again unchanged takes its known digest.
Status audit_op_backed_semantics(db::Connection& conn, epoch::ImageDigests* digests = nullptr);

// At most one create or image_add op per entity.
Status audit_create_multiplicity(db::Connection& conn);

// The six counts, item first and board_column last.
Result<UnbackedRows> count_unbacked_rows(db::Connection& conn);

// No op names a target or parent that has no row, no create op and no
// earlier tombstone, or whose create comes after it; every stage an item op
// names is a board column of this database.
Status audit_op_preconditions(db::Connection& conn);

// Every item column, then every topic column that ops change, against the
// last-writer-wins value of the row's own ops.
Status audit_field_registers(db::Connection& conn);

// Every created item, then topic, without a tombstone op still has its row.
Status audit_created_rows_present(db::Connection& conn);

// The topic-link rows that have a link_add op equal the links the log keeps
// alive: a link_add seen by no link_remove of its link, with neither its
// item nor its topic tombstoned.
Status audit_link_or_set(db::Connection& conn);

}  // namespace quorvel::sync::boot
