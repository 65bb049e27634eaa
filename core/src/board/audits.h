// Three read-only checks that a database's board columns are in a state that
// every device of the space can agree on. They guard the sources of
// snapshots, imports and compactions: a failed audit makes the surrounding
// operation refuse and roll back. None repairs anything; each gives the
// first failing check as a complete sentence, which callers pass on
// unchanged.
//
// Each runs its statements inside whatever transaction the caller holds,
// with the database lock of the connection held.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::board {

// The six seed rows of the main database against SEED_COLUMNS: kind, system
// flag and creation time of every seed; title, position and the absence of
// a tombstone for the two system seeds (the task seeds' are user data).
Status audit_seed_columns(db::Connection& conn);

// No authorisation of a column tombstone is left over (the registry is empty
// whenever no column delete is in progress).
Status audit_tombstone_apply_empty(db::Connection& conn);

// The board_column ops of the log and the column rows against each other:
// op vocabulary, no op on a system column, no create op of a seed, no
// created column without its row, every column's title and position equal
// to its log's last-writer-wins value (the canonical values for a task seed
// without set_field ops), every tombstone equal to the smallest tombstone
// HLC of its log.
//
// `schema_prefix` goes in front of every table: empty for the main database
// or an attached database's name and a dot ("boot."); it is a name of the
// code, and one that is not a plain identifier raises Bug. `label` names the
// database in the messages ("快照", "本机", "本库").
Status audit_board_column_semantics(db::Connection& conn, std::string_view schema_prefix,
                                    std::string_view label);

}  // namespace quorvel::board
