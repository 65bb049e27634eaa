#include "commands/idea_list_answer.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "commands/records.h"
#include "repo/ideas.h"

namespace quorvel::app_lib::idea_delta {
namespace {

// Where a row of the new list stood in the previous one; none for a row
// that is new.
using Was = std::optional<size_t>;

// The new order as pieces against the previous one (`was` per new row,
// `rows` the new rows); null when it is the same order.
Json order_pieces(const std::vector<Was>& was, const std::vector<repo::OrganizedRow>& rows,
                  size_t previous_size) {
  bool same = rows.size() == previous_size;
  for (size_t at = 0; same && at < rows.size(); ++at) same = was[at] == at;
  if (same) return nullptr;
  Json pieces = Json::array();
  int64_t run_from = -1;
  int64_t run_count = 0;
  auto close_run = [&] {
    if (run_count > 0) pieces.push_back(Json::array({run_from, run_count}));
    run_count = 0;
  };
  for (size_t at = 0; at < rows.size(); ++at) {
    if (!was[at]) {
      close_run();
      pieces.push_back(rows[at].id);
    } else if (run_count > 0 && static_cast<int64_t>(*was[at]) == run_from + run_count) {
      ++run_count;
    } else {
      close_run();
      run_from = static_cast<int64_t>(*was[at]);
      run_count = 1;
    }
  }
  close_run();
  return pieces;
}

void index_rows(SentList& sent) {
  sent.index.clear();
  sent.index.reserve(sent.rows.size());
  for (size_t at = 0; at < sent.rows.size(); ++at) sent.index.emplace(sent.rows[at].id, at);
}

Was previous_place(const SentList& previous, std::string_view id) {
  auto found = previous.index.find(id);
  if (found == previous.index.end()) return std::nullopt;
  return found->second;
}

// The delta reply against `previous`, or that nothing changed.
void reply_delta(Json& reply, const SentList& previous, Json changed, Json gone, Json order) {
  reply["since"] = previous.token;
  if (changed.empty() && gone.empty() && order.is_null()) {
    reply["unchanged"] = true;
    return;
  }
  reply["changed"] = std::move(changed);
  reply["gone"] = std::move(gone);
  reply["order"] = std::move(order);
}

}  // namespace

Answered answer_against(const SentList* previous, std::vector<repo::OrganizedRow> rows, std::string token) {
  Answered out;
  out.sent.token = token;
  Json& reply = out.reply;
  reply["token"] = std::move(token);
  if (!previous) {
    Json whole = Json::array();
    for (const repo::OrganizedRow& row : rows) whole.push_back(records::processed_item(row));
    reply["ideas"] = std::move(whole);
    out.sent.rows = std::move(rows);
    index_rows(out.sent);
    return out;
  }
  Json changed = Json::array();
  std::vector<Was> was(rows.size());
  for (size_t at = 0; at < rows.size(); ++at) {
    was[at] = previous_place(*previous, rows[at].id);
    if (!was[at] || !(previous->rows[*was[at]] == rows[at])) changed.push_back(records::processed_item(rows[at]));
  }
  Json order = order_pieces(was, rows, previous->rows.size());
  // The rows move into the kept list only now: its index views their ids.
  out.sent.rows = std::move(rows);
  index_rows(out.sent);
  Json gone = Json::array();
  for (const repo::OrganizedRow& row : previous->rows) {
    if (!out.sent.index.contains(row.id)) gone.push_back(row.id);
  }
  reply_delta(reply, *previous, std::move(changed), std::move(gone), std::move(order));
  return out;
}

Answered answer_with_changes(SentList previous, const std::vector<std::string>& changed_ids,
                             std::vector<repo::OrganizedRow> fresh, std::string token) {
  // Merging needs both runs in the list's order; the read gives that order
  // already, and sorting a handful of rows again costs nothing.
  std::stable_sort(fresh.begin(), fresh.end(), repo::before_in_live_ideas);
  std::vector<bool> replaced(previous.rows.size(), false);
  for (const std::string& id : changed_ids) {
    if (Was at = previous_place(previous, id)) replaced[*at] = true;
  }
  std::unordered_set<std::string_view> fresh_ids;
  for (const repo::OrganizedRow& row : fresh) fresh_ids.insert(row.id);

  // The new list as a merge of the rows that stay (in their order, which no
  // change touched) with the fresh rows: each entry names its source.
  struct Source {
    bool is_fresh;
    size_t at;
  };
  std::vector<Source> sources;
  sources.reserve(previous.rows.size() + fresh.size());
  size_t kept_at = 0;
  size_t fresh_at = 0;
  for (;;) {
    while (kept_at < previous.rows.size() && replaced[kept_at]) ++kept_at;
    bool kept_left = kept_at < previous.rows.size();
    bool fresh_left = fresh_at < fresh.size();
    if (!kept_left && !fresh_left) break;
    if (fresh_left && (!kept_left || repo::before_in_live_ideas(fresh[fresh_at], previous.rows[kept_at]))) {
      sources.push_back({true, fresh_at++});
    } else {
      sources.push_back({false, kept_at++});
    }
  }

  Json changed = Json::array();
  std::vector<Was> was(sources.size());
  for (size_t at = 0; at < sources.size(); ++at) {
    const Source& source = sources[at];
    if (!source.is_fresh) {
      was[at] = source.at;
      continue;
    }
    const repo::OrganizedRow& row = fresh[source.at];
    was[at] = previous_place(previous, row.id);
    if (!was[at] || !(previous.rows[*was[at]] == row)) changed.push_back(records::processed_item(row));
  }
  Json gone = Json::array();
  for (size_t at = 0; at < previous.rows.size(); ++at) {
    if (replaced[at] && !fresh_ids.contains(previous.rows[at].id)) gone.push_back(previous.rows[at].id);
  }

  Answered out;
  out.sent.token = token;
  out.reply["token"] = std::move(token);
  out.sent.rows.reserve(sources.size());
  for (const Source& source : sources) {
    out.sent.rows.push_back(source.is_fresh ? std::move(fresh[source.at]) : std::move(previous.rows[source.at]));
  }
  // The pieces name new rows by id: read from the new list, whose rows
  // have just moved there.
  Json order = order_pieces(was, out.sent.rows, previous.rows.size());
  index_rows(out.sent);
  reply_delta(out.reply, previous, std::move(changed), std::move(gone), std::move(order));
  return out;
}

}  // namespace quorvel::app_lib::idea_delta
