/*
 * Holds one bin per space for reuse while its items stay untouched. A caller takes the bin from
 * kept, tests the changed ids with names_any_of, then calls renew if the bin still holds or keep
 * with a newly read one.
 */
#include "commands/idea_trash_memory.h"

#include <algorithm>

namespace quorvel::app_lib::idea_trash {

std::optional<KeptBin> IdeaTrashMemory::kept(std::string_view space_id,
                                             const std::shared_ptr<const void>& owner) const {
  std::lock_guard lock(mutex_);
  auto found = kept_.find(space_id);
  if (found == kept_.end() || found->second.owner.lock() != owner) return std::nullopt;
  // A copy, so it stays usable after the lock is let go, even if another thread replaces the
  // entry.
  return found->second.bin;
}

void IdeaTrashMemory::keep(std::string_view space_id, const std::shared_ptr<const void>& owner, KeptBin bin) {
  std::lock_guard lock(mutex_);
  // Bins of spaces that are no longer running go first: nothing can ask
  // for them any more.
  std::erase_if(kept_, [](const auto& entry) { return entry.second.owner.expired(); });
  kept_.insert_or_assign(std::string(space_id), Kept{owner, std::move(bin)});
}

void IdeaTrashMemory::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first != space_id; });
}

void IdeaTrashMemory::renew(std::string_view space_id, const std::shared_ptr<const void>& owner,
                            repo::ListMark now) {
  std::lock_guard lock(mutex_);
  auto found = kept_.find(space_id);
  if (found == kept_.end() || found->second.owner.lock() != owner) return;
  found->second.bin.mark = std::move(now);
  ++answers_kept_;
}

size_t IdeaTrashMemory::answers_kept_for_tests() const {
  std::lock_guard lock(mutex_);
  return answers_kept_;
}

bool names_any_of(const std::vector<std::string>& changed, const KeptBin& bin) {
  // Both lists are sorted, so each search resumes where the last one stopped. With bin b, d, f and
  // changed a, d, the a lands on b and the d is then found; a changed g reaches the end, where no
  // later id can match.
  auto in_bin = bin.item_ids.begin();
  for (const std::string& id : changed) {
    in_bin = std::lower_bound(in_bin, bin.item_ids.end(), id);
    if (in_bin == bin.item_ids.end()) return false;
    if (*in_bin == id) return true;
  }
  return false;
}

}  // namespace quorvel::app_lib::idea_trash
