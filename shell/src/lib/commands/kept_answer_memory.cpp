/*
 * Every member takes the one mutex, and kept hands out a copy, so no pointer into the map outlives
 * the lock. An answer goes in through keep with its mark; when names_any_of finds no changed id
 * among the kept items, renew can move that mark forward without touching the answer itself.
 */
#include "commands/kept_answer_memory.h"

#include <algorithm>

namespace quorvel::app_lib::kept_answer {

std::optional<KeptAnswer> KeptAnswerMemory::kept(std::string_view space_id,
                                             const std::shared_ptr<const void>& owner) const {
  std::lock_guard lock(mutex_);
  const KeptAnswer* bin = kept_.find(space_id, owner);
  if (!bin) return std::nullopt;
  return *bin;
}

void KeptAnswerMemory::keep(std::string_view space_id, const std::shared_ptr<const void>& owner,
                            KeptAnswer answer) {
  std::lock_guard lock(mutex_);
  kept_.keep(std::string(space_id), owner, std::move(answer));
}

void KeptAnswerMemory::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  kept_.keep_only(space_id);
}

void KeptAnswerMemory::renew(std::string_view space_id, const std::shared_ptr<const void>& owner,
                            repo::ListMark now) {
  std::lock_guard lock(mutex_);
  KeptAnswer* bin = kept_.find(space_id, owner);
  // The entry may have been dropped, or be tied to another owner; then no mark moves and nothing
  // is counted.
  if (!bin) return;
  bin->mark = std::move(now);
  ++answers_kept_;
}

size_t KeptAnswerMemory::answers_kept_for_tests() const {
  std::lock_guard lock(mutex_);
  return answers_kept_;
}

bool names_any_of(const std::vector<std::string>& changed, const KeptAnswer& bin) {
  auto in_bin = bin.item_ids.begin();
  for (const std::string& id : changed) {
    // Both lists are sorted, so each search resumes where the last one stopped: for items a, c, f
    // and changed b, c, the search for b stops at c, and c then matches there.
    in_bin = std::lower_bound(in_bin, bin.item_ids.end(), id);
    // Later changed ids sort no lower than this one, so they are past the last item too.
    if (in_bin == bin.item_ids.end()) return false;
    if (*in_bin == id) return true;
  }
  return false;
}

}  // namespace quorvel::app_lib::kept_answer
