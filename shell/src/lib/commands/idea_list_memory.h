// What the shell last answered each space's inbox for its idea list, so
// that the next answer can carry only what changed.
//
// The inbox asks `list_ideas` with the token of the list it holds. When
// that token is the latest one answered for the space, the answer is the
// rows whose record differs from what was sent, the ids gone and the new
// order when it moved (or that nothing changed); any other token, or none,
// gets the whole list (idea_list_answer.h has the forms). Either way the
// answer carries a new token, and the list it stands for replaces the one
// kept, with the mark of the space it was read at (repo::ListMark): from
// that mark the next read can learn which ideas changed and read only
// those, instead of the whole list.
//
// Tokens start with a random prefix drawn once per process, so a token
// from before a restart never matches. One list is kept per space, tied to
// the running space it was read from: when the space is closed (or reset,
// which replaces it) the list is dropped, and switching the foreground
// space drops every other space's.
//
// Thread-safe: every member takes the one lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/idea_list_answer.h"
#include "repo/idea_changes.h"
#include "repo/records.h"

namespace quorvel::app_lib::idea_delta {

class IdeaListMemory {
 public:
  IdeaListMemory();

  // The mark the list of `since` was read at, when `since` is the latest
  // token answered for `space_id` from the running space `owner`; none
  // otherwise (the caller then reads the whole list).
  std::optional<repo::ListMark> mark_of(std::string_view space_id, const std::shared_ptr<const void>& owner,
                                        const std::optional<std::string>& since) const;

  // The answer for `space_id` to a caller holding `since` (none: nothing),
  // with `rows` the whole list just read from the running space `owner`
  // at `mark`.
  Json answer(std::string_view space_id, const std::shared_ptr<const void>& owner,
              const std::optional<std::string>& since, std::vector<repo::OrganizedRow> rows,
              repo::ListMark mark);

  // The answer for `space_id` to a caller holding `since`, whose list was
  // read at `from` (as mark_of gave it), built from the changes since:
  // `changes.item_ids` the items that may differ, `fresh` those of them
  // that are live ideas, both read at `changes.now`. None when the kept
  // list is no longer that of `since` read at `from` (another read
  // answered meanwhile): the caller then reads the whole list.
  std::optional<Json> answer_changes(std::string_view space_id, const std::shared_ptr<const void>& owner,
                                     const std::string& since, const repo::ListMark& from,
                                     const repo::ChangedItems& changes, std::vector<repo::OrganizedRow> fresh);

  // Drops the list of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);

  // How many spaces' lists are kept (for tests).
  size_t kept_for_tests() const;
  // How many answers were built from the changes alone (for tests).
  size_t answers_from_changes_for_tests() const;

 private:
  struct Kept {
    std::weak_ptr<const void> owner;
    SentList sent;
    repo::ListMark mark;
  };
  using KeptMap = std::map<std::string, Kept, std::less<>>;

  // The kept list `since` stands for, or none; with mutex_ held.
  const Kept* held_locked(std::string_view space_id, const std::shared_ptr<const void>& owner,
                          const std::optional<std::string>& since) const;
  // Keeps `kept` as the space's list; with mutex_ held.
  void keep_locked(std::string_view space_id, Kept kept);
  std::string next_token_locked();

  mutable std::mutex mutex_;
  // Drawn once at construction; never changes.
  std::string prefix_;
  uint64_t next_ = 1;  // guarded by mutex_
  KeptMap kept_;       // guarded by mutex_
  size_t answers_from_changes_ = 0;  // guarded by mutex_
};

}  // namespace quorvel::app_lib::idea_delta
