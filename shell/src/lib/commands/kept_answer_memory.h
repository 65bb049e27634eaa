// What the shell last answered each space for a read that is a pass over
// every item but changes only with a few of them, and where the space stood
// when it was read: the recycle bin of ideas (`list_archived`) and the
// board's columns with their live counts (`list_board_columns`).
//
// An answer kept at a mark still holds at a later one when the items the
// op log names since cannot have changed it: for the bin, when none of them
// is in the kept bin or in the bin now (a capture, say, names only its new
// idea); for the columns, when the log names no item at all (a topic
// renamed, a comment). Which ops name which items is
// repo::changed_items_since's to tell; when it cannot, the answer is read
// again.
//
// One answer of each is kept per space, tied to the running space it was
// read from (kept_per_space.h): closing or resetting the space drops it,
// and switching the foreground space drops every other space's.
//
// Thread-safe: every member takes the one lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/kept_per_space.h"
#include "dispatch/args.h"
#include "repo/idea_changes.h"

namespace quorvel::app_lib::kept_answer {

using dispatch::Json;

struct KeptAnswer {
  Json answer;
  std::vector<std::string> item_ids;  // sorted; the items of a kept bin
  repo::ListMark mark;
};

// The answers of one read, one per space.
class KeptAnswerMemory {
 public:
  // The answer kept for `space_id` as read from the running space `owner`.
  std::optional<KeptAnswer> kept(std::string_view space_id, const std::shared_ptr<const void>& owner) const;
  void keep(std::string_view space_id, const std::shared_ptr<const void>& owner, KeptAnswer answer);
  // The kept answer still holds at `now`: its mark moves there, and the
  // answer given from it is counted.
  void renew(std::string_view space_id, const std::shared_ptr<const void>& owner, repo::ListMark now);
  // Drops the answer of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);
  // How many answers were given from a kept one (for tests).
  size_t answers_kept_for_tests() const;

 private:
  mutable std::mutex mutex_;
  KeptPerSpace<std::string, KeptAnswer> kept_;  // guarded by mutex_
  size_t answers_kept_ = 0;                     // guarded by mutex_
};

// Whether any of `changed` (sorted) is in the kept bin's items.
bool names_any_of(const std::vector<std::string>& changed, const KeptAnswer& bin);

}  // namespace quorvel::app_lib::kept_answer
