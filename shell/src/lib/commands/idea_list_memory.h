// What the shell last answered each space's inbox for its idea list, so
// that the next answer can carry only what changed.
//
// The inbox asks `list_ideas` with the token of the list it holds. When
// that token is the latest one answered for the space, the answer is the
// rows whose record differs from what was sent (compared as rows, so the
// rows that stay cost no record and no text), the ids gone and the
// new order when it moved (or that nothing changed); any other token, or
// none, gets the whole list. Either way the answer carries a new token,
// and the list it stands for replaces the one kept. The page merging the
// answer into the list of the token it sent holds exactly the whole list.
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
#include <unordered_map>
#include <vector>

#include "dispatch/args.h"
#include "repo/records.h"

namespace quorvel::app_lib::idea_delta {

using dispatch::Json;

// One answered list: its token, its rows in order, and where each id
// stands (the keys view the rows' own ids, so a SentList is moved, never
// copied).
struct SentList {
  std::string token;
  std::vector<repo::OrganizedRow> rows;
  std::unordered_map<std::string_view, size_t> index;

  SentList() = default;
  SentList(SentList&&) = default;
  SentList& operator=(SentList&&) = default;
  SentList(const SentList&) = delete;
  SentList& operator=(const SentList&) = delete;
};

// An answer and the list it leaves the page holding.
struct Answered {
  Json reply;
  SentList sent;
};

// The answer to a caller holding `previous` (none: it holds nothing this
// side knows of) for the whole list `rows`, in its order, under the new
// `token` (records as records::processed_item makes them):
//   {"token", "ideas": [...]}                              the whole list;
//   {"token", "since", "unchanged": true}                  nothing moved;
//   {"token", "since", "changed": [...], "gone": [...], "order": null | pieces}
// where the order's pieces are, in the new order, an id (a row not in the
// previous list) or [from, count] (a run of the previous order).
Answered answer_against(const SentList* previous, std::vector<repo::OrganizedRow> rows, std::string token);

class IdeaListMemory {
 public:
  IdeaListMemory();

  // The answer for `space_id` to a caller holding `since` (none: nothing),
  // with `rows` the whole list just read from the running space `owner`.
  Json answer(std::string_view space_id, const std::shared_ptr<const void>& owner,
              const std::optional<std::string>& since, std::vector<repo::OrganizedRow> rows);

  // Drops the list of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);

  // How many spaces' lists are kept (for tests).
  size_t kept_for_tests() const;

 private:
  struct Kept {
    std::weak_ptr<const void> owner;
    SentList sent;
  };

  mutable std::mutex mutex_;
  // Drawn once at construction; never changes.
  std::string prefix_;
  uint64_t next_ = 1;                              // guarded by mutex_
  std::map<std::string, Kept, std::less<>> kept_;  // guarded by mutex_
};

}  // namespace quorvel::app_lib::idea_delta
