// The repository's reads and writes of ideas: capturing into the inbox, the
// idea lists, the state probes of one item, editing content, the recycle bin
// and filing. Each function runs one statement (the organized lists two)
// inside the caller's transaction, binds every value as a parameter and
// returns the database error unchanged. Guarded writes return the number of
// rows changed (0 when the guard or the id did not match); one-row reads
// return an absent value when nothing matches. No op is written here: the
// notebook operations append them.
//
// No state of its own; the caller holds the space's database lock.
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

struct ItemState {
  std::string stage;
  bool archived = false;
};

struct ItemAxes {
  std::string stage;
  bool archived = false;
  bool sealed = false;
};

// Inserts a new inbox idea (born in the inbox, on the device named by
// sync_meta's device_id) and returns its id. Accepts any length: callers
// check the content limit first.
Result<std::string> add_item(db::Connection& conn, std::string_view content);

// Live inbox ideas, oldest first. Like the other idea lists it leaves sealed
// items out: those stand in the sealed book, whatever their column.
Result<std::vector<ItemRow>> inbox_items(db::Connection& conn);
// Live ideas of every idea stage, newest first (ideas of the same
// millisecond: the greater id first).
Result<std::vector<OrganizedRow>> live_ideas(db::Connection& conn);
// The live ideas among `item_ids` (ids that are no live idea are left out),
// in the order of live_ideas.
Result<std::vector<OrganizedRow>> live_ideas_among(db::Connection& conn,
                                                   const std::vector<std::string>& item_ids);
// Whether `a` comes before `b` in the order of live_ideas: the order the
// database gives, written out for lists merged in memory (texts compare as
// bytes, as the database compares them).
bool before_in_live_ideas(const OrganizedRow& a, const OrganizedRow& b);
// Live filed ideas, newest first.
Result<std::vector<OrganizedRow>> filed_items(db::Connection& conn);
// Ideas in the recycle bin, most recently archived first.
Result<std::vector<OrganizedRow>> idea_trash(db::Connection& conn);
// Whether any of `item_ids` is in the recycle bin of ideas.
Result<bool> any_in_idea_trash(db::Connection& conn, const std::vector<std::string>& item_ids);

Result<std::optional<std::string>> item_stage(db::Connection& conn, std::string_view item_id);
Result<std::optional<ItemState>> item_state(db::Connection& conn, std::string_view item_id);
Result<std::optional<ItemAxes>> item_axes(db::Connection& conn, std::string_view item_id);
Result<std::optional<std::string>> current_content(db::Connection& conn, std::string_view item_id);

// True when the item is both sealed and in the recycle bin: two devices
// sealed it and deleted it apart. It is shown in the sealed book only.
Result<bool> sealed_in_bin(db::Connection& conn, std::string_view item_id);
// The task fields an idea row holds although its column takes none
// (position, due_on, priority, in that order): last-writer-wins took its
// stage from one device and these from another. A write that moves the idea
// to another idea column clears them, each with its op.
Result<std::vector<std::string>> stray_task_fields(db::Connection& conn, std::string_view item_id);

// Sets content and updated_at in any state; the schema keeps the old text as
// a revision when it differs.
Result<int64_t> update_item_content(db::Connection& conn, std::string_view item_id,
                                    std::string_view content);
// Live idea -> recycle bin (archived_at and updated_at the same time).
Result<int64_t> archive_idea(db::Connection& conn, std::string_view item_id);
// Idea in the recycle bin, not sealed -> live again, in the stage it had.
Result<int64_t> restore_idea(db::Connection& conn, std::string_view item_id);
// Live inbox idea -> filed; like the next one it clears the stray task
// fields, so the row keeps the schema's coupling of column kind and fields.
Result<int64_t> file_inbox_item(db::Connection& conn, std::string_view item_id);
// Live filed idea -> inbox.
Result<int64_t> unfile_item(db::Connection& conn, std::string_view item_id);

// Deletes an idea that is in the recycle bin (not sealed).
Result<int64_t> purge_archived_idea(db::Connection& conn, std::string_view item_id);
// Deletes a live inbox idea.
Result<int64_t> delete_inbox_idea(db::Connection& conn, std::string_view item_id);
// Deletes every idea in the recycle bin (not sealed); returns how many.
Result<int64_t> purge_idea_trash(db::Connection& conn);

}  // namespace quorvel::repo
