// The repository's reads and writes of tasks: the three card lists of the
// board (live cards, the task recycle bin, the sealed book), the insert of a
// new task, the guarded one-row writes of a task's fields and states, the two
// writes that turn an idea row into a task and back, and the ordering keys
// that place a card at the front or the end of a column.
//
// A task is an item whose stage is a board column of kind `task`. It is live
// while archived_at and sealed_at are both NULL, in the recycle bin while
// archived_at is set, sealed while sealed_at is set. Board order of a column
// is its live cards by position, then id (keys are not unique).
//
// Same rules as every repository function: the caller's transaction (or
// autocommit), bound parameters, only the fixed fragments below spliced into
// SQL, database errors unchanged, counts from guarded writes, absent values
// from one-row reads that find nothing. Times are one now_iso text per call.
// No op is written here. No state of its own; the caller holds the space's
// database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "repo/records.h"

namespace quorvel::repo {

// One card as listed.
struct TaskRow {
  std::string id;
  std::string content;
  std::string stage;
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::optional<std::string> sealed_at;
  std::optional<std::string> done_at;
  std::optional<std::string> born_device;
  std::string created_at;
  std::vector<TagRef> topics;
  // What the card's list is sorted by before the id (its key on the
  // board, when it was deleted in the bin, its completion in the sealed
  // book); not sent to the page.
  std::optional<std::string> order_key;

  friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

// The fixed fragment of the task recycle bin, for the list below and for
// emptying the bin, which must delete exactly what it listed.
extern const std::string ARCHIVED_TASKS_WHERE;

// --- Card lists: two statements whatever the number of cards. ---

// Every live card of every task column, in key and id order.
Result<std::vector<TaskRow>> list_tasks(db::Connection& conn);
// The task recycle bin, most recently deleted first (then by id, last first).
Result<std::vector<TaskRow>> archived_tasks(db::Connection& conn);
// Every sealed item, newest completion (done_at, else sealed_at) first.
Result<std::vector<TaskRow>> sealed_tasks(db::Connection& conn);

// The same lists' rows among `item_ids` (at most a few hundred), in the
// list's order: the rows of cards that changed, to merge into a list held.
Result<std::vector<TaskRow>> live_tasks_among(db::Connection& conn, const std::vector<std::string>& item_ids);
Result<std::vector<TaskRow>> archived_tasks_among(db::Connection& conn, const std::vector<std::string>& item_ids);
Result<std::vector<TaskRow>> sealed_tasks_among(db::Connection& conn, const std::vector<std::string>& item_ids);

// Whether `a` comes before `b` in the live list (order key, then id, both
// ascending, a card without key first), and in the bin or the sealed book
// (both descending), as the database sorts them.
bool before_in_live_tasks(const TaskRow& a, const TaskRow& b);
bool before_in_task_books(const TaskRow& a, const TaskRow& b);

// --- Reads of one card or one column. ---

// The column of a live task; absent for anything else.
Result<std::optional<std::string>> active_task_stage(db::Connection& conn,
                                                     std::string_view item_id);
// The key of a live task; absent for anything else.
Result<std::optional<std::string>> active_task_position(db::Connection& conn,
                                                        std::string_view item_id);
// The key of a live task, which may have none: last-writer-wins can take
// a card's column from one device and its cleared key from another (a
// revert to an idea). Such a card stands at the head of its column.
struct LiveKey {
  std::optional<std::string> key;
};
// Absent for anything but a live task.
Result<std::optional<LiveKey>> live_task_key(db::Connection& conn, std::string_view item_id);
// The live cards of the column in board order; cards without a key first.
Result<std::vector<std::string>> column_task_ids(db::Connection& conn, std::string_view column);
// The greatest / smallest key among the keyed live cards of the column
// other than `skip`; absent when there is none.
Result<std::optional<std::string>> last_active_position(db::Connection& conn,
                                                        std::string_view column,
                                                        std::string_view skip);
Result<std::optional<std::string>> first_active_position(db::Connection& conn,
                                                         std::string_view column,
                                                         std::string_view skip);
// A key after / before every keyed live card of the column other than
// `skip`; "a0" for a column with no other keyed live card. A damaged stored
// key raises Bug.
Result<std::string> end_key(db::Connection& conn, std::string_view column, std::string_view skip);
Result<std::string> front_key(db::Connection& conn, std::string_view column,
                              std::string_view skip);

// --- Writes. Each returns the rows changed unless stated. ---

// A new live task at the end of `todo`, born there on this device; returns
// its id. A due day that is not a canonical calendar day is refused before
// the insert, as the table's CHECK refuses it.
Result<std::string> insert_task(db::Connection& conn, std::string_view title,
                                const std::optional<std::string>& due_on,
                                std::optional<int64_t> priority);
// The next three change a live task only.
Result<int64_t> rename_task(db::Connection& conn, std::string_view item_id,
                            std::string_view title);
// No day clears it; a day that is not canonical is refused before the update.
Result<int64_t> set_task_due(db::Connection& conn, std::string_view item_id,
                             const std::optional<std::string>& due_on);
Result<int64_t> set_task_priority(db::Connection& conn, std::string_view item_id,
                                  std::optional<int64_t> priority);
// Live task of `from` -> last card of `to`; entering `done` from another
// column stamps done_at, every other move keeps it.
Result<int64_t> set_task_stage(db::Connection& conn, std::string_view item_id,
                               std::string_view from, std::string_view to);
// A new key for a live task of `column`; updated_at is left alone.
Result<int64_t> set_task_position(db::Connection& conn, std::string_view item_id,
                                  std::string_view column, std::string_view key);
// Live task -> recycle bin; stage and key kept.
Result<int64_t> archive_task(db::Connection& conn, std::string_view item_id);
// Recycle bin -> last card of `column`, which must be the row's own stage
// (a tombstoned column included).
Result<int64_t> restore_task(db::Connection& conn, std::string_view item_id,
                             std::string_view column);
// Live task of `done` -> sealed.
Result<int64_t> seal_task(db::Connection& conn, std::string_view item_id);
// Every live task of `done` -> sealed, all with one time; returns how many.
Result<int64_t> seal_all_done(db::Connection& conn);
// Sealed -> not sealed. With a column (the row's own, for a card that is
// live once unsealed: `done` unless two devices' writes moved it) the card
// goes after every live card of it; without one the key stays as it is (an
// item still in the recycle bin, or an idea, which takes no key).
Result<int64_t> unseal_task(db::Connection& conn, std::string_view item_id,
                            std::optional<std::string_view> column);
// Live idea -> live task at the front of `todo`.
Result<int64_t> promote_to_todo(db::Connection& conn, std::string_view item_id);
// Live task of `todo` -> live idea of `idea_column`, without key, due day or
// priority.
Result<int64_t> revert_to_idea(db::Connection& conn, std::string_view item_id,
                               std::string_view idea_column);

}  // namespace quorvel::repo
