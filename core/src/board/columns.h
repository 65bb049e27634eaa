// The columns of the board: the listing that the column manager draws, the
// predicates it shows (is a seed still under its canonical title, may a
// column be deleted), and the four column operations: create, rename,
// reorder and delete. Besides the six seed columns the user keeps task
// columns of their own; rows are never removed, a deleted column keeps its
// row with tombstoned_at set to the HLC of its tombstone op.
//
// Each operation is one deferred transaction on the space's connection that
// first asks the board column gate, then changes one board_column row and
// appends exactly one op for it; any refusal or failure after BEGIN rolls
// everything back (a latch the gate wrote included). The caller holds the
// space's database lock and then its clock lock for the whole call (the
// listing needs the database lock only); the module keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "board/gate/runtime_facts.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::board {

// One column as listed.
struct BoardColumnRow {
  std::string id;
  std::string title;
  std::string kind;  // "idea" or "task"
  bool system = false;
  std::string position;
  bool tombstoned = false;
  bool title_overridden = false;  // title_is_overridden(id, title)
  int64_t live_items = 0;         // live_item_count(id)
  bool deletable = false;         // undeletable_reason(id, system) gives none

  friend bool operator==(const BoardColumnRow&, const BoardColumnRow&) = default;
};

// Every column row, deleted ones and the idea seeds included, in (position,
// id) order. Any database error fails the whole listing.
Result<std::vector<BoardColumnRow>> list_columns(db::Connection& conn);

// The items standing in the column that are neither in the recycle bin nor
// sealed.
Result<int64_t> live_item_count(db::Connection& conn, std::string_view id);

// For a seed: the title differs from its canonical one. For any other
// column: always.
bool title_is_overridden(std::string_view id, std::string_view title);

// Why the column can never be deleted (system columns, `todo`, `done`), or
// nothing. Looks neither at its items nor at its tombstone.
std::optional<std::string> undeletable_reason(std::string_view id, bool system);

// Refuses a column that doesn't exist, is a system column or is deleted;
// `action` names the change in the refusal ("改名", "排序").
Status ensure_editable(db::Connection& conn, std::string_view id, std::string_view action);

// A new task column after every existing key (deleted columns and idea seeds
// count); the title is trimmed and must be non-empty and within the content
// limit. Returns the new column's id.
Result<std::string> create_column(db::Connection& conn, clock::Clock& clock,
                                  std::string_view title, const gate::RuntimeFacts& facts);

// The title is trimmed and checked as for create_column; an unchanged title
// is written and logged all the same.
Status rename_column(db::Connection& conn, clock::Clock& clock, std::string_view id,
                     std::string_view title, const gate::RuntimeFacts& facts);

// Moves the column between the columns `previous_id` and `next_id` (either
// absent: to that end). Neighbours that are deleted or seeds count like any
// other; a neighbour that doesn't exist is refused.
Status reorder_column(db::Connection& conn, clock::Clock& clock, std::string_view id,
                      std::optional<std::string_view> previous_id,
                      std::optional<std::string_view> next_id, const gate::RuntimeFacts& facts);

// Tombstones a task column that holds no live item (items in the recycle bin
// or sealed keep pointing at it). `todo`, `done` and system columns are
// never deleted.
Status delete_column(db::Connection& conn, clock::Clock& clock, std::string_view id,
                     const gate::RuntimeFacts& facts);

}  // namespace quorvel::board
