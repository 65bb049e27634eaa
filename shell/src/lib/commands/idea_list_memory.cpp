/*
 * Answers from the list last sent for each space, and replaces that list with every answer. A
 * caller asks mark_of first: given a mark, it reads the changes since and calls answer_changes;
 * given none, or when answer_changes gives none, it reads the whole list and calls answer. The
 * lock is let go between those calls, so answer_changes checks token, owner and mark again. The
 * members ending in _locked rely on the caller's lock, as a std::mutex can't be taken twice by one
 * thread.
 */
#include "commands/idea_list_memory.h"

#include <random>

#include <fmt/format.h>

namespace quorvel::app_lib::idea_delta {

IdeaListMemory::IdeaListMemory() {
  std::random_device random;
  // Two 32-bit draws, zero-padded, give 16 hex digits; with prefix P the tokens then run P.1, P.2
  // and so on.
  prefix_ = fmt::format("{:08x}{:08x}", random(), random());
}

const IdeaListMemory::Kept* IdeaListMemory::held_locked(std::string_view space_id,
                                                        const std::shared_ptr<const void>& owner,
                                                        const std::optional<std::string>& since) const {
  if (!since) return nullptr;
  auto found = kept_.find(space_id);
  // An expired owner locks to null, so it doesn't match a running space that has the same id. With
  // P.2 kept, a caller still holding P.1 gets null.
  if (found == kept_.end() || found->second.sent.token != *since || found->second.owner.lock() != owner) {
    return nullptr;
  }
  return &found->second;
}

void IdeaListMemory::keep_locked(std::string_view space_id, Kept kept) {
  // Lists of spaces that are no longer running go first: nothing can ask
  // against them any more.
  std::erase_if(kept_, [](const auto& entry) { return entry.second.owner.expired(); });
  // Looked up after the erase, which may have removed this very entry and would leave an earlier
  // iterator dangling.
  auto found = kept_.find(space_id);
  if (found != kept_.end()) {
    found->second = std::move(kept);
  } else {
    kept_.emplace(std::string(space_id), std::move(kept));
  }
}

std::string IdeaListMemory::next_token_locked() { return fmt::format("{}.{}", prefix_, next_++); }

std::optional<repo::ListMark> IdeaListMemory::mark_of(std::string_view space_id,
                                                      const std::shared_ptr<const void>& owner,
                                                      const std::optional<std::string>& since) const {
  std::lock_guard lock(mutex_);
  const Kept* held = held_locked(space_id, owner, since);
  if (!held) return std::nullopt;
  return held->mark;
}

Json IdeaListMemory::answer(std::string_view space_id, const std::shared_ptr<const void>& owner,
                            const std::optional<std::string>& since, std::vector<repo::OrganizedRow> rows,
                            repo::ListMark mark) {
  std::lock_guard lock(mutex_);
  const Kept* held = held_locked(space_id, owner, since);
  // held points into kept_, so the answer is built before keep_locked overwrites or erases that
  // entry.
  Answered answered = answer_against(held ? &held->sent : nullptr, std::move(rows), next_token_locked());
  keep_locked(space_id, Kept{owner, std::move(answered.sent), std::move(mark)});
  return std::move(answered.reply);
}

std::optional<Json> IdeaListMemory::answer_changes(std::string_view space_id,
                                                   const std::shared_ptr<const void>& owner,
                                                   const std::string& since, const repo::ListMark& from,
                                                   const repo::ChangedItems& changes,
                                                   std::vector<repo::OrganizedRow> fresh) {
  std::lock_guard lock(mutex_);
  auto found = kept_.find(space_id);
  // held_locked searches for the same key, so once it gives a list, found is a real entry and its
  // mark can be read.
  if (!held_locked(space_id, owner, since) || !(found->second.mark == from)) return std::nullopt;
  // The kept list moves into the answer, which replaces it.
  Answered answered = answer_with_changes(std::move(found->second.sent), changes.item_ids, std::move(fresh),
                                          next_token_locked());
  keep_locked(space_id, Kept{owner, std::move(answered.sent), changes.now});
  ++answers_from_changes_;
  return std::move(answered.reply);
}

void IdeaListMemory::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first != space_id; });
}

size_t IdeaListMemory::kept_for_tests() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

size_t IdeaListMemory::answers_from_changes_for_tests() const {
  std::lock_guard lock(mutex_);
  return answers_from_changes_;
}

}  // namespace quorvel::app_lib::idea_delta
