// What the shell last answered each space's `list_archived` with (the
// recycle bin of ideas), and where the space stood when it was read.
//
// The bin is found by a pass over every item, while it changes only when
// an idea goes in or comes out or one in it changes: an answer kept at a
// mark still holds at a later one when none of the items the op log names
// since is in the kept bin or in the bin now (a capture, say, names only
// its new idea). Which ops name which items is repo::changed_items_since's
// to tell; when it cannot, the bin is read whole.
//
// One answer is kept per space, tied to the running space it was read
// from, as the inbox's idea list is (list_memory.h): closing or
// resetting the space drops it, and switching the foreground space drops
// every other space's.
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

namespace quorvel::app_lib::idea_trash {

using dispatch::Json;

struct KeptBin {
  Json answer;
  std::vector<std::string> item_ids;  // sorted
  repo::ListMark mark;
};

class IdeaTrashMemory {
 public:
  // The bin kept for `space_id` as read from the running space `owner`.
  std::optional<KeptBin> kept(std::string_view space_id, const std::shared_ptr<const void>& owner) const;
  void keep(std::string_view space_id, const std::shared_ptr<const void>& owner, KeptBin bin);
  // The kept bin still holds at `now`: its mark moves there, and the
  // answer given from it is counted.
  void renew(std::string_view space_id, const std::shared_ptr<const void>& owner, repo::ListMark now);
  // Drops the bin of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);
  // How many answers were given from a kept bin (for tests).
  size_t answers_kept_for_tests() const;

 private:
  mutable std::mutex mutex_;
  KeptPerSpace<std::string, KeptBin> kept_;  // guarded by mutex_
  size_t answers_kept_ = 0;                  // guarded by mutex_
};

// Whether any of `changed` (sorted) is in the kept bin's items.
bool names_any_of(const std::vector<std::string>& changed, const KeptBin& bin);

}  // namespace quorvel::app_lib::idea_trash
