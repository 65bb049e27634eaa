// The command form of a long list asked with the token of the list the
// caller holds: the answer of the space's list memory (commands/
// list_memory.h), which may carry only what changed since that token.
// When the memory knows the mark the held list was read at and the op log
// tells which rows may have changed since, only those rows are read and
// merged; otherwise the whole list is read (and compared).
//
// Called on whatever thread the command runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/list_memory.h"
#include "commands/space_frame.h"
#include "repo/idea_changes.h"

namespace quorvel::app_lib {

// Past this many changed rows, reading the whole list costs less.
inline constexpr size_t kMostChangedRows = 256;

// How one list is read: whole, or only its rows among some ids (in any
// order), and the order it is sorted in.
template <class Row>
struct ListReads {
  Result<std::vector<Row>> (*whole)(db::Connection&);
  Result<std::vector<Row>> (*among)(db::Connection&, const std::vector<std::string>&);
  list_delta::RowOrder<Row> order;
};

// `since`: the held token, "" for none. `memory` is the member of the
// managed state that keeps lists of this kind, `list` the name the list
// is kept under. `topics` says whether the list is told topic ops by topic;
// `changed_rows(conn, changes, held_where)` gives the ids of the rows
// (sorted) that the changes may touch, where `held_where(matches)` gives
// the ids of the rows of the held list that match.
template <class Row, class ChangedRows>
dispatch::CommandResult delta_list(App& app, const std::string& space_id, std::string_view list,
                                   list_delta::ListMemory<Row> ManagedState::*memory,
                                   const std::string& since, const ListReads<Row>& reads, repo::TopicOps topics,
                                   ChangedRows changed_rows) {
  QV_ASSIGN(ManagedState * state, managed(app, list, "list memory"));
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  list_delta::ListMemory<Row>& kept = state->*memory;
  std::optional<std::string> held = since.empty() ? std::nullopt : std::optional<std::string>(since);
  auto lock = runtime->read_lock();
  if (std::optional<repo::ListMark> from = kept.mark_of(space_id, list, runtime, held)) {
    QV_ASSIGN(auto changes, repo::changed_items_since(lock.conn, *from, kMostChangedRows, topics));
    if (changes) {
      auto held_where = [&](const std::function<bool(const Row&)>& matches) {
        return kept.kept_ids_where(space_id, list, runtime, held, matches);
      };
      QV_ASSIGN(std::vector<std::string> ids, changed_rows(lock.conn, *changes, held_where));
      if (ids.size() <= kMostChangedRows) {
        QV_ASSIGN(std::vector<Row> fresh, reads.among(lock.conn, ids));
        std::optional<dispatch::Json> answer = kept.answer_changes(
            space_id, list, runtime, *held, *from, std::move(changes->now), ids, std::move(fresh), reads.order);
        if (answer) return std::move(*answer);
      }
    }
  }
  // The mark first: both are read under the lock, so no write of this
  // connection comes between them.
  QV_ASSIGN(repo::ListMark mark, repo::list_mark(lock.conn));
  QV_ASSIGN(std::vector<Row> rows, reads.whole(lock.conn));
  return kept.answer(space_id, list, runtime, held, std::move(rows), std::move(mark), reads.order);
}

}  // namespace quorvel::app_lib
