/*
 * Keeps each item's share beside the total, so a change costs work only for the items it names. A
 * caller takes the mark from mark_of, reads the changes and the fresh shares, and passes them to
 * advance; when either gives none, it hands a full set of shares to keep. The total has to equal
 * the sum of the shares at the mark, so all three change under one hold of the lock.
 */
#include "commands/idea_stats_memory.h"

namespace quorvel::app_lib::idea_stats {

std::optional<repo::ListMark> IdeaStatsMemory::mark_of(std::string_view space_id,
                                                       const std::shared_ptr<const void>& owner,
                                                       std::string_view since) const {
  std::lock_guard lock(mutex_);
  const Kept* kept = kept_.find(space_id, owner);
  if (!kept || kept->since != since) return std::nullopt;
  return kept->mark;
}

std::optional<repo::IdeaStats> IdeaStatsMemory::advance(std::string_view space_id,
                                                        const std::shared_ptr<const void>& owner,
                                                        const repo::ListMark& from,
                                                        const repo::ChangedItems& changes,
                                                        const repo::IdeaStatShares& fresh) {
  std::lock_guard lock(mutex_);
  Kept* found = kept_.find(space_id, owner);
  if (!found || !(found->mark == from)) return std::nullopt;
  Kept& kept = *found;
  // An id new to the counts only adds, and one missing from fresh only subtracts. An id named
  // twice still counts once, as the second round takes back what the first added.
  for (const std::string& id : changes.item_ids) {
    if (auto before = kept.shares.find(id); before != kept.shares.end()) {
      repo::add_share(kept.stats, before->second, -1);
      kept.shares.erase(before);
    }
    if (auto now = fresh.find(id); now != fresh.end()) {
      repo::add_share(kept.stats, now->second, +1);
      kept.shares.insert_or_assign(id, now->second);
    }
  }
  kept.mark = changes.now;
  ++answers_advanced_;
  return kept.stats;
}

repo::IdeaStats IdeaStatsMemory::keep(std::string_view space_id, const std::shared_ptr<const void>& owner,
                                      std::string since, repo::ListMark mark, repo::IdeaStatShares shares) {
  // Counted before shares is moved away, and before locking, so the pass over them holds up no
  // other caller.
  repo::IdeaStats stats = repo::counted(shares);
  std::lock_guard lock(mutex_);
  kept_.keep(std::string(space_id), owner, Kept{std::move(since), std::move(mark), std::move(shares), stats});
  return stats;
}

void IdeaStatsMemory::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  kept_.keep_only(space_id);
}

size_t IdeaStatsMemory::answers_advanced_for_tests() const {
  std::lock_guard lock(mutex_);
  return answers_advanced_;
}

}  // namespace quorvel::app_lib::idea_stats
