// The answers of "list_ideas" to a caller holding an earlier list: built
// either from the whole list read again (compared row by row with the one
// the caller holds) or from only the rows that may have changed since
// (merged into the held list in the order of repo::live_ideas). Either way
// the page merging the answer into the list it holds holds exactly the
// whole list. Plain functions, no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/args.h"
#include "repo/records.h"

namespace quorvel::app_lib::idea_delta {

using dispatch::Json;

// One answered list: its token, its rows in order, and each id's row (the
// keys view the rows' own ids). Each row has a place of its own in memory
// that it keeps while the list lives on from answer to answer, so an
// answer about a few rows touches only their entries.
struct SentList {
  std::string token;
  std::vector<std::unique_ptr<const repo::OrganizedRow>> rows;
  std::unordered_map<std::string_view, const repo::OrganizedRow*> index;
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
// previous list) or [from, count] (a run of the previous order). `changed`
// follows the new order, `gone` the previous one.
Answered answer_against(const SentList* previous, std::vector<repo::OrganizedRow> rows, std::string token);

// The same answer (one of the last two forms) when only the items
// `changed_ids` may differ from `previous`: `fresh` are those of them that
// are live ideas now, as read; every other row stays as it was, in its
// place. The rows of `previous` that stay move into the answer's list.
Answered answer_with_changes(SentList previous, const std::vector<std::string>& changed_ids,
                             std::vector<repo::OrganizedRow> fresh, std::string token);

}  // namespace quorvel::app_lib::idea_delta
