// What the shell last answered each space's board for its long lists (its
// live cards, its trash and its sealed book), so that the next answer can
// carry only what changed. The inbox's ideas have a memory of their own
// (commands/idea_list_memory.h), which reads only the ideas the op log
// names since the list it holds.
//
// A view asks with the token of the list it holds. When that token is the
// latest one answered for the space's list, the answer is the rows whose
// record differs from what was sent (compared as rows, so the rows that
// stay cost no record and no text), the ids gone and the new order when
// it moved (or that nothing changed); any other token, or none, gets the
// whole list. Either way the answer carries a new token, and the list it
// stands for replaces the one kept. The page merging the answer into the
// list of the token it sent holds exactly the whole list. While the
// space's change stamp is the one the kept list was read under, nothing in
// the list can have changed: the answer is "unchanged" and the list is not
// read again.
//
// Tokens start with a random prefix drawn once per memory, so a token from
// before a restart never matches. One list of each name is kept per space,
// tied to the running space it was read from: when the space is closed (or
// reset, which replaces it) its lists are dropped, and switching the
// foreground space drops every other space's.
//
// Thread-safe: every member takes the one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dispatch/args.h"
#include "repo/records.h"
#include "repo/tasks.h"

namespace quorvel::app_lib::list_delta {

using dispatch::Json;

// One answered list: its token, its rows in order, and where each id
// stands (the keys view the rows' own ids, so a SentList is moved, never
// copied). `Row` has an `id` and compares as a whole with ==.
template <class Row>
struct SentList {
  std::string token;
  std::vector<Row> rows;
  std::unordered_map<std::string_view, size_t> index;

  SentList() = default;
  SentList(SentList&&) = default;
  SentList& operator=(SentList&&) = default;
  SentList(const SentList&) = delete;
  SentList& operator=(const SentList&) = delete;
};

// How a list's rows are sent: the record of one row, and the key of the
// whole list in an answer.
template <class Row>
struct ListForm {
  Json (*record)(Row);
  const char* whole_key;
};

template <class Row>
class ListMemory {
 public:
  explicit ListMemory(ListForm<Row> form);

  // The answer for the list `list` of `space_id` to a caller holding
  // `since` (none: nothing), with `stamp` the space's change stamp read
  // from the running space `owner` just now and `read()` that whole list,
  // in its order, read from it under the same lock (called only when the
  // stamp moved; its error is the answer):
  //   {"token", WHOLE_KEY: [...]}                            the whole list;
  //   {"token", "since", "unchanged": true}                  nothing moved;
  //   {"token", "since", "changed": [...], "gone": [...], "order": null | pieces}
  // where the order's pieces are, in the new order, an id (a row not in
  // the previous list) or [from, count] (a run of the previous order).
  Result<Json> answer(std::string_view space_id, std::string_view list,
                      const std::shared_ptr<const void>& owner,
                      const std::optional<std::string>& since, const std::string& stamp,
                      const std::function<Result<std::vector<Row>>()>& read);

  // Drops the lists of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);

  // How many lists are kept, over every space (for tests).
  size_t kept_for_tests() const;

 private:
  struct Kept {
    std::weak_ptr<const void> owner;
    std::string stamp;  // the change stamp the list was read under
    SentList<Row> sent;
  };

  // Never change after construction.
  ListForm<Row> form_;
  std::string prefix_;
  mutable std::mutex mutex_;
  uint64_t next_ = 1;  // guarded by mutex_
  // By space id, then list name; guarded by mutex_.
  std::map<std::pair<std::string, std::string>, Kept> kept_;
};

extern template class ListMemory<repo::TaskRow>;

}  // namespace quorvel::app_lib::list_delta
