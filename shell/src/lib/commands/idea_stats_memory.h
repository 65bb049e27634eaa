// The inbox's statistics of each space ("idea_stats"), kept between reads
// with where the space stood when they were counted.
//
// Counting them is a pass over every item born in the inbox, while a
// refresh after a capture changes one of them: counts kept at a mark still
// hold at a later one once the items the op log names since are counted
// again, each taking back what it added before and adding what it adds
// now (repo/idea_stat_shares.h). Which ops name which items is
// repo::changed_items_since's to tell; when it cannot, or the period asked
// for is another, the counts are read whole.
//
// One count is kept per space, tied to the running space it was read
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

#include "commands/kept_per_space.h"
#include "repo/idea_changes.h"
#include "repo/idea_stat_shares.h"

namespace quorvel::app_lib::idea_stats {

class IdeaStatsMemory {
 public:
  // The mark the counts kept for `space_id`, read from the running space
  // `owner` for the period from `since`, stand at; none when none are kept.
  std::optional<repo::ListMark> mark_of(std::string_view space_id, const std::shared_ptr<const void>& owner,
                                        std::string_view since) const;

  // Moves the kept counts from `from` to `changes.now`, with `fresh` the
  // shares of `changes.item_ids` then, and answers them. None when the
  // kept counts no longer stand at `from` (another read moved them): the
  // caller then reads them whole.
  std::optional<repo::IdeaStats> advance(std::string_view space_id, const std::shared_ptr<const void>& owner,
                                         const repo::ListMark& from, const repo::ChangedItems& changes,
                                         const repo::IdeaStatShares& fresh);

  // Keeps the counts of every share, read whole at `mark`, and answers them.
  repo::IdeaStats keep(std::string_view space_id, const std::shared_ptr<const void>& owner, std::string since,
                       repo::ListMark mark, repo::IdeaStatShares shares);

  // Drops the counts of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);

  // How many answers were moved on from kept counts (for tests).
  size_t answers_advanced_for_tests() const;

 private:
  struct Kept {
    std::string since;
    repo::ListMark mark;
    repo::IdeaStatShares shares;
    repo::IdeaStats stats;
  };

  mutable std::mutex mutex_;
  KeptPerSpace<std::string, Kept> kept_;  // guarded by mutex_
  size_t answers_advanced_ = 0;           // guarded by mutex_
};

}  // namespace quorvel::app_lib::idea_stats
