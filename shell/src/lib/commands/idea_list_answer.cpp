#include "commands/idea_list_answer.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "commands/order_runs.h"
#include "commands/records.h"
#include "repo/ideas.h"

namespace quorvel::app_lib::idea_delta {
namespace {

// Where a row of the new list stood in the previous one; none for a row
// that is new.
using Was = std::optional<size_t>;

// The new order as pieces against the previous one (`was` per new row,
// `list` the new rows); null when it is the same order.
Json order_pieces(const std::vector<Was>& was, const SentList& list, size_t previous_size) {
  std::vector<std::string_view> ids;
  ids.reserve(list.rows.size());
  for (const auto& row : list.rows) ids.push_back(row->id);
  return order_runs(was, ids, previous_size);
}

const repo::OrganizedRow* row_of(const SentList& list, std::string_view id) {
  auto found = list.index.find(id);
  return found == list.index.end() ? nullptr : found->second;
}

// The place of `row` (one of the list's) in the list: found by halving,
// since the list keeps the order of repo::live_ideas, and by walking it
// should a row ever sort otherwise than the database sorted it.
size_t place_of(const SentList& list, const repo::OrganizedRow* row) {
  auto before = [](const std::unique_ptr<const repo::OrganizedRow>& held, const repo::OrganizedRow* wanted) {
    return repo::before_in_live_ideas(*held, *wanted);
  };
  auto found = std::lower_bound(list.rows.begin(), list.rows.end(), row, before);
  if (found != list.rows.end() && found->get() == row) return static_cast<size_t>(found - list.rows.begin());
  for (size_t at = 0; at < list.rows.size(); ++at) {
    if (list.rows[at].get() == row) return at;
  }
  return list.rows.size();  // not reached: the row is the list's
}

}  // namespace

Answered answer_against(const SentList* previous, std::vector<repo::OrganizedRow> rows, std::string token) {
  Answered out;
  out.sent.token = token;
  out.reply["token"] = std::move(token);
  Json whole = Json::array();
  Json changed = Json::array();
  std::vector<Was> was(rows.size());
  for (size_t at = 0; at < rows.size(); ++at) {
    if (!previous) {
      whole.push_back(records::processed_item(rows[at]));
      continue;
    }
    const repo::OrganizedRow* before = row_of(*previous, rows[at].id);
    if (before) was[at] = place_of(*previous, before);
    if (!before || !(*before == rows[at])) changed.push_back(records::processed_item(rows[at]));
  }
  out.sent.rows.reserve(rows.size());
  out.sent.index.reserve(rows.size());
  for (repo::OrganizedRow& row : rows) {
    out.sent.rows.push_back(std::make_unique<const repo::OrganizedRow>(std::move(row)));
    out.sent.index.emplace(out.sent.rows.back()->id, out.sent.rows.back().get());
  }
  if (!previous) {
    out.reply["ideas"] = std::move(whole);
    return out;
  }
  Json gone = Json::array();
  for (const auto& row : previous->rows) {
    if (!out.sent.index.contains(row->id)) gone.push_back(row->id);
  }
  Json order = order_pieces(was, out.sent, previous->rows.size());
  reply_delta(out.reply, previous->token, std::move(changed), std::move(gone), std::move(order));
  return out;
}

Answered answer_with_changes(SentList previous, const std::vector<std::string>& changed_ids,
                             std::vector<repo::OrganizedRow> fresh, std::string token) {
  // Merging needs both runs in the list's order; the read gives that order
  // already, and sorting a handful of rows again costs nothing.
  std::stable_sort(fresh.begin(), fresh.end(), repo::before_in_live_ideas);
  // The held rows the changes replace, by place and by id. They stay where
  // they are in `previous` until it goes, so the views of their ids hold.
  std::vector<bool> replaced(previous.rows.size(), false);
  std::unordered_map<std::string_view, size_t> replaced_at;
  for (const std::string& id : changed_ids) {
    const repo::OrganizedRow* row = row_of(previous, id);
    if (!row) continue;
    size_t at = place_of(previous, row);
    replaced[at] = true;
    replaced_at.emplace(row->id, at);
  }
  std::unordered_set<std::string_view> fresh_ids;
  for (const repo::OrganizedRow& row : fresh) fresh_ids.insert(row.id);
  Json gone = Json::array();
  for (size_t at = 0; at < previous.rows.size(); ++at) {
    if (replaced[at] && !fresh_ids.contains(previous.rows[at]->id)) gone.push_back(previous.rows[at]->id);
  }

  // The new list: the rows that stay (in their order, which no change
  // touched) merged with the fresh rows; each remembers where it stood.
  Answered out;
  out.sent.token = token;
  out.reply["token"] = std::move(token);
  out.sent.rows.reserve(previous.rows.size() + fresh.size());
  std::vector<Was> was;
  was.reserve(previous.rows.size() + fresh.size());
  std::vector<const repo::OrganizedRow*> placed_fresh;
  Json changed = Json::array();
  size_t kept_at = 0;
  size_t fresh_at = 0;
  for (;;) {
    while (kept_at < previous.rows.size() && replaced[kept_at]) ++kept_at;
    bool kept_left = kept_at < previous.rows.size();
    bool fresh_left = fresh_at < fresh.size();
    if (!kept_left && !fresh_left) break;
    if (kept_left && (!fresh_left || !repo::before_in_live_ideas(fresh[fresh_at], *previous.rows[kept_at]))) {
      was.push_back(kept_at);
      out.sent.rows.push_back(std::move(previous.rows[kept_at++]));
      continue;
    }
    repo::OrganizedRow& row = fresh[fresh_at++];
    auto before = replaced_at.find(row.id);
    was.push_back(before == replaced_at.end() ? std::nullopt : Was(before->second));
    if (before == replaced_at.end() || !(*previous.rows[before->second] == row)) {
      changed.push_back(records::processed_item(row));
    }
    out.sent.rows.push_back(std::make_unique<const repo::OrganizedRow>(std::move(row)));
    placed_fresh.push_back(out.sent.rows.back().get());
  }

  // The index of the held list goes on: the replaced rows' entries go
  // first, then the fresh rows' come in, keyed by their own ids.
  out.sent.index = std::move(previous.index);
  for (const auto& entry : replaced_at) out.sent.index.erase(entry.first);
  for (const repo::OrganizedRow* row : placed_fresh) out.sent.index.emplace(row->id, row);
  Json order = order_pieces(was, out.sent, previous.rows.size());
  reply_delta(out.reply, previous.token, std::move(changed), std::move(gone), std::move(order));
  return out;
}

}  // namespace quorvel::app_lib::idea_delta
