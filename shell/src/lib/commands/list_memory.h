// What the shell last answered each space's views for their long lists
// (the inbox's ideas; the board's live cards, its trash and its sealed
// book; the topics with their ideas), so that the next answer can carry
// only what changed.
//
// A view asks with the token of the list it holds. When that token is the
// latest one answered for the space's list, the answer is the rows whose
// record differs from what was sent, the ids gone and the new order when
// it moved (or that nothing changed); any other token, or none, gets the
// whole list. Either way the answer carries a new token, and the list it
// stands for replaces the one kept, with the mark of the space it was read
// at (repo::ListMark): from that mark the next read can learn which rows
// may have changed and read only those, merging them into the kept list in
// the list's order, instead of reading the whole list again. The page
// merging the answer into the list of the token it sent holds exactly the
// whole list.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/kept_per_space.h"
#include "dispatch/args.h"
#include "repo/idea_changes.h"
#include "repo/records.h"
#include "repo/tasks.h"
#include "repo/topics.h"

namespace quorvel::app_lib::list_delta {

using dispatch::Json;

// One answered list: its token, its rows in order, and each id's row (the
// keys view the rows' own ids). Each row has a place of its own in memory
// that it keeps while the list lives on from answer to answer, so an
// answer about a few rows touches only their entries. `Row` has an `id`
// and compares as a whole with ==.
template <class Row>
struct SentList {
  std::string token;
  std::vector<std::unique_ptr<const Row>> rows;
  std::unordered_map<std::string_view, const Row*> index;
};

// How a list's rows are sent: the record of one row, and the key of the
// whole list in an answer.
template <class Row>
struct ListForm {
  Json (*record)(Row);
  const char* whole_key;
};

// Whether one row comes before another in a list, as the database sorts
// them: a strict order in which no two rows of a list are equal.
template <class Row>
using RowOrder = bool (*)(const Row&, const Row&);

template <class Row>
class ListMemory {
 public:
  explicit ListMemory(ListForm<Row> form);

  // The mark the list of `since` was read at, when `since` is the latest
  // token answered for the list `list` of `space_id` from the running space
  // `owner`; none otherwise (the caller then reads the whole list).
  std::optional<repo::ListMark> mark_of(std::string_view space_id, std::string_view list,
                                        const std::shared_ptr<const void>& owner,
                                        const std::optional<std::string>& since) const;

  // The ids of the rows of the list `since` stands for that `matches`
  // (none when `since` is not its latest token).
  std::vector<std::string> kept_ids_where(std::string_view space_id, std::string_view list,
                                          const std::shared_ptr<const void>& owner,
                                          const std::optional<std::string>& since,
                                          const std::function<bool(const Row&)>& matches) const;

  // The answer for the list `list` of `space_id` to a caller holding
  // `since` (none: nothing), with `rows` that whole list, in the order
  // `order`, just read from the running space `owner` at `mark`:
  //   {"token", WHOLE_KEY: [...]}                            the whole list;
  //   {"token", "since", "unchanged": true}                  nothing moved;
  //   {"token", "since", "changed": [...], "gone": [...], "order": null | pieces}
  // where the order's pieces are, in the new order, an id (a row not in
  // the previous list) or [from, count] (a run of the previous order).
  // Rows that do not keep `order` (data the database sorts otherwise) are
  // never merged into: later answers read the whole list again.
  Json answer(std::string_view space_id, std::string_view list, const std::shared_ptr<const void>& owner,
              const std::optional<std::string>& since, std::vector<Row> rows, repo::ListMark mark,
              RowOrder<Row> order);

  // The same answer (one of the last two forms) built from the changes
  // since `from` (as mark_of gave it): only the rows `changed_ids` (sorted)
  // may differ, and `fresh` are those of them that are in the list now, all
  // read at `now`. None when the kept list is no longer that of `since`
  // read at `from` (another read answered meanwhile) or cannot be merged
  // into: the caller then reads the whole list.
  std::optional<Json> answer_changes(std::string_view space_id, std::string_view list,
                                     const std::shared_ptr<const void>& owner, const std::string& since,
                                     const repo::ListMark& from, repo::ListMark now,
                                     const std::vector<std::string>& changed_ids, std::vector<Row> fresh,
                                     RowOrder<Row> order);

  // Drops the lists of every space but `space_id` (the new foreground).
  void keep_only(std::string_view space_id);

  // How many lists are kept, over every space (for tests).
  size_t kept_for_tests() const;
  // How many answers were built from the changes alone (for tests).
  size_t answers_from_changes_for_tests() const;

 private:
  struct Kept {
    repo::ListMark mark;  // where the space stood when the list was read
    bool ordered = false;  // whether its rows keep the list's order
    SentList<Row> sent;
  };
  using Key = std::pair<std::string, std::string>;

  // The kept list `since` stands for, or none; with mutex_ held.
  Kept* held_locked(std::string_view space_id, std::string_view list, const std::shared_ptr<const void>& owner,
                    const std::optional<std::string>& since);
  const Kept* held_locked(std::string_view space_id, std::string_view list,
                          const std::shared_ptr<const void>& owner,
                          const std::optional<std::string>& since) const;
  std::string next_token_locked();

  // Never change after construction.
  ListForm<Row> form_;
  std::string prefix_;
  mutable std::mutex mutex_;
  uint64_t next_ = 1;  // guarded by mutex_
  // By space id, then list name; guarded by mutex_.
  KeptPerSpace<Key, Kept> kept_;
  size_t answers_from_changes_ = 0;  // guarded by mutex_
};

extern template class ListMemory<repo::OrganizedRow>;
extern template class ListMemory<repo::TaskRow>;
extern template class ListMemory<repo::TopicTree>;

}  // namespace quorvel::app_lib::list_delta
