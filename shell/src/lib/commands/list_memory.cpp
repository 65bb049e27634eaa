#include "commands/list_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_set>

#include "commands/order_runs.h"

namespace quorvel::app_lib::list_delta {
namespace {

// An answer and the list it leaves the page holding.
template <class Row>
struct Answered {
  Json reply;
  SentList<Row> sent;
};

// Where a row of the new list stood in the previous one; none for a row
// that is new.
using Was = std::optional<size_t>;

// Where the rows of a list stand: found by halving when its rows keep the
// list's order, else from a table made at the first question.
template <class Row>
class Places {
 public:
  Places(const SentList<Row>& list, bool ordered, RowOrder<Row> order)
      : list_(list), ordered_(ordered), order_(order) {}

  size_t of(const Row* row) {
    if (ordered_) {
      auto found = std::lower_bound(list_.rows.begin(), list_.rows.end(), row,
                                    [&](const std::unique_ptr<const Row>& held, const Row* wanted) {
                                      return order_(*held, *wanted);
                                    });
      if (found != list_.rows.end() && found->get() == row) return static_cast<size_t>(found - list_.rows.begin());
    }
    if (table_.empty()) {
      table_.reserve(list_.rows.size());
      for (size_t at = 0; at < list_.rows.size(); ++at) table_.emplace(list_.rows[at].get(), at);
    }
    return table_.at(row);
  }

 private:
  const SentList<Row>& list_;
  bool ordered_;
  RowOrder<Row> order_;
  std::unordered_map<const Row*, size_t> table_;
};

template <class Row>
const Row* row_of(const SentList<Row>& list, std::string_view id) {
  auto found = list.index.find(id);
  return found == list.index.end() ? nullptr : found->second;
}

template <class Row>
Json order_of(const std::vector<Was>& was, const SentList<Row>& sent, size_t previous_size) {
  std::vector<std::string_view> ids;
  ids.reserve(sent.rows.size());
  for (const auto& row : sent.rows) ids.push_back(row->id);
  return order_runs(was, ids, previous_size);
}

// The answer to a caller holding `previous` (none: it holds nothing this
// side knows of; `previous_ordered` whether its rows keep `order`) for the
// whole list `rows` under the new `token`, in the forms ListMemory::answer
// gives.
template <class Row>
Answered<Row> answer_against(const SentList<Row>* previous, bool previous_ordered, std::vector<Row> rows,
                             std::string token, const ListForm<Row>& form, RowOrder<Row> order) {
  Answered<Row> out;
  out.sent.token = token;
  out.reply["token"] = std::move(token);
  Json changed = Json::array();
  Json whole = Json::array();
  std::vector<Was> was(rows.size());
  std::optional<Places<Row>> places;
  if (previous) places.emplace(*previous, previous_ordered, order);
  for (size_t at = 0; at < rows.size(); ++at) {
    if (!previous) {
      whole.push_back(form.record(rows[at]));
      continue;
    }
    const Row* before = row_of(*previous, rows[at].id);
    if (before) was[at] = places->of(before);
    if (!before || !(*before == rows[at])) changed.push_back(form.record(rows[at]));
  }
  out.sent.rows.reserve(rows.size());
  out.sent.index.reserve(rows.size());
  for (Row& row : rows) {
    out.sent.rows.push_back(std::make_unique<const Row>(std::move(row)));
    out.sent.index.emplace(out.sent.rows.back()->id, out.sent.rows.back().get());
  }
  if (!previous) {
    out.reply[form.whole_key] = std::move(whole);
    return out;
  }
  Json gone = Json::array();
  for (const auto& row : previous->rows) {
    if (!out.sent.index.contains(row->id)) gone.push_back(row->id);
  }
  Json order_pieces = order_of(was, out.sent, previous->rows.size());
  reply_delta(out.reply, previous->token, std::move(changed), std::move(gone), std::move(order_pieces));
  return out;
}

// The same answer when only the rows `changed_ids` may differ from
// `previous`, whose rows keep `order`: `fresh` are those of them in the
// list now; every other row stays as it was, in its place. The rows of
// `previous` that stay move into the answer's list.
template <class Row>
Answered<Row> answer_with_changes(SentList<Row> previous, const std::vector<std::string>& changed_ids,
                                  std::vector<Row> fresh, std::string token, const ListForm<Row>& form,
                                  RowOrder<Row> order) {
  std::stable_sort(fresh.begin(), fresh.end(), order);
  // The held rows the changes replace, by place and by id. They stay where
  // they are in `previous` until it goes, so the views of their ids hold.
  Places<Row> places(previous, true, order);
  std::vector<bool> replaced(previous.rows.size(), false);
  std::unordered_map<std::string_view, size_t> replaced_at;
  for (const std::string& id : changed_ids) {
    const Row* row = row_of(previous, id);
    if (!row) continue;
    size_t at = places.of(row);
    replaced[at] = true;
    replaced_at.emplace(row->id, at);
  }
  std::unordered_set<std::string_view> fresh_ids;
  for (const Row& row : fresh) fresh_ids.insert(row.id);
  Json gone = Json::array();
  for (size_t at = 0; at < previous.rows.size(); ++at) {
    if (replaced[at] && !fresh_ids.contains(previous.rows[at]->id)) gone.push_back(previous.rows[at]->id);
  }

  // The new list: the rows that stay (in their order, which no change
  // touched) merged with the fresh rows; each remembers where it stood.
  Answered<Row> out;
  out.sent.token = token;
  out.reply["token"] = std::move(token);
  out.sent.rows.reserve(previous.rows.size() + fresh.size());
  std::vector<Was> was;
  was.reserve(previous.rows.size() + fresh.size());
  std::vector<const Row*> placed_fresh;
  Json changed = Json::array();
  size_t kept_at = 0;
  size_t fresh_at = 0;
  for (;;) {
    while (kept_at < previous.rows.size() && replaced[kept_at]) ++kept_at;
    bool kept_left = kept_at < previous.rows.size();
    bool fresh_left = fresh_at < fresh.size();
    if (!kept_left && !fresh_left) break;
    if (kept_left && (!fresh_left || !order(fresh[fresh_at], *previous.rows[kept_at]))) {
      was.push_back(kept_at);
      out.sent.rows.push_back(std::move(previous.rows[kept_at++]));
      continue;
    }
    Row& row = fresh[fresh_at++];
    auto before = replaced_at.find(row.id);
    was.push_back(before == replaced_at.end() ? std::nullopt : Was(before->second));
    if (before == replaced_at.end() || !(*previous.rows[before->second] == row)) changed.push_back(form.record(row));
    out.sent.rows.push_back(std::make_unique<const Row>(std::move(row)));
    placed_fresh.push_back(out.sent.rows.back().get());
  }

  // The index of the held list goes on: the replaced rows' entries go
  // first, then the fresh rows' come in, keyed by their own ids.
  out.sent.index = std::move(previous.index);
  for (const auto& entry : replaced_at) out.sent.index.erase(entry.first);
  for (const Row* row : placed_fresh) out.sent.index.emplace(row->id, row);
  Json order_pieces = order_of(was, out.sent, previous.rows.size());
  reply_delta(out.reply, previous.token, std::move(changed), std::move(gone), std::move(order_pieces));
  return out;
}

template <class Row>
bool keeps_order(const std::vector<Row>& rows, RowOrder<Row> order) {
  for (size_t at = 1; at < rows.size(); ++at) {
    if (!order(rows[at - 1], rows[at])) return false;
  }
  return true;
}

}  // namespace

template <class Row>
ListMemory<Row>::ListMemory(ListForm<Row> form) : form_(form) {
  std::random_device random;
  prefix_ = fmt::format("{:08x}{:08x}", random(), random());
}

template <class Row>
typename ListMemory<Row>::Kept* ListMemory<Row>::held_locked(std::string_view space_id, std::string_view list,
                                                           const std::shared_ptr<const void>& owner,
                                                           const std::optional<std::string>& since) {
  if (!since) return nullptr;
  Kept* kept = kept_.find(Key(space_id, list), owner);
  return kept && kept->sent.token == *since ? kept : nullptr;
}

template <class Row>
const typename ListMemory<Row>::Kept* ListMemory<Row>::held_locked(std::string_view space_id, std::string_view list,
                                                                 const std::shared_ptr<const void>& owner,
                                                                 const std::optional<std::string>& since) const {
  return const_cast<ListMemory*>(this)->held_locked(space_id, list, owner, since);
}

template <class Row>
std::string ListMemory<Row>::next_token_locked() {
  return fmt::format("{}.{}", prefix_, next_++);
}

template <class Row>
std::optional<repo::ListMark> ListMemory<Row>::mark_of(std::string_view space_id, std::string_view list,
                                                       const std::shared_ptr<const void>& owner,
                                                       const std::optional<std::string>& since) const {
  std::lock_guard lock(mutex_);
  const Kept* held = held_locked(space_id, list, owner, since);
  if (!held) return std::nullopt;
  return held->mark;
}

template <class Row>
std::vector<std::string> ListMemory<Row>::kept_ids_where(std::string_view space_id, std::string_view list,
                                                         const std::shared_ptr<const void>& owner,
                                                         const std::optional<std::string>& since,
                                                         const std::function<bool(const Row&)>& matches) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  const Kept* held = held_locked(space_id, list, owner, since);
  if (!held) return ids;
  for (const auto& row : held->sent.rows) {
    if (matches(*row)) ids.push_back(row->id);
  }
  return ids;
}

template <class Row>
Json ListMemory<Row>::answer(std::string_view space_id, std::string_view list,
                             const std::shared_ptr<const void>& owner, const std::optional<std::string>& since,
                             std::vector<Row> rows, repo::ListMark mark, RowOrder<Row> order) {
  std::lock_guard lock(mutex_);
  const Kept* held = held_locked(space_id, list, owner, since);
  bool ordered = keeps_order(rows, order);
  Answered<Row> answered = answer_against(held ? &held->sent : nullptr, held && held->ordered, std::move(rows),
                                          next_token_locked(), form_, order);
  kept_.keep(Key(space_id, list), owner, Kept{std::move(mark), ordered, std::move(answered.sent)});
  return std::move(answered.reply);
}

template <class Row>
std::optional<Json> ListMemory<Row>::answer_changes(std::string_view space_id, std::string_view list,
                                                    const std::shared_ptr<const void>& owner,
                                                    const std::string& since, const repo::ListMark& from,
                                                    repo::ListMark now, const std::vector<std::string>& changed_ids,
                                                    std::vector<Row> fresh, RowOrder<Row> order) {
  std::lock_guard lock(mutex_);
  Kept* held = held_locked(space_id, list, owner, since);
  if (!held || !(held->mark == from)) return std::nullopt;
  Kept& kept = *held;
  bool touches = !fresh.empty() || std::any_of(changed_ids.begin(), changed_ids.end(), [&](const std::string& id) {
    return kept.sent.index.contains(id);
  });
  if (touches && !kept.ordered) return std::nullopt;
  ++answers_from_changes_;
  if (!touches) {
    // Nothing the list holds or would hold changed: the same list under a
    // new token, read at the new mark.
    Json reply;
    reply["token"] = next_token_locked();
    reply["since"] = since;
    reply["unchanged"] = true;
    kept.sent.token = reply["token"].template get<std::string>();
    kept.mark = std::move(now);
    return reply;
  }
  // The kept list moves into the answer, which replaces it.
  Answered<Row> answered = answer_with_changes(std::move(kept.sent), changed_ids, std::move(fresh),
                                               next_token_locked(), form_, order);
  kept_.keep(Key(space_id, list), owner, Kept{std::move(now), true, std::move(answered.sent)});
  return std::move(answered.reply);
}

template <class Row>
void ListMemory<Row>::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  kept_.keep_only(space_id);
}

template <class Row>
size_t ListMemory<Row>::kept_for_tests() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

template <class Row>
size_t ListMemory<Row>::answers_from_changes_for_tests() const {
  std::lock_guard lock(mutex_);
  return answers_from_changes_;
}

template class ListMemory<repo::OrganizedRow>;
template class ListMemory<repo::TaskRow>;
template class ListMemory<repo::TopicTree>;

}  // namespace quorvel::app_lib::list_delta
