/*
 * Turns a reordered list into a short script of ids and runs, and packs such a script with the
 * changed and removed rows into a reply. The null that order_runs gives for an untouched order is
 * one of three signs reply_delta needs before it answers "unchanged".
 */
#include "commands/order_runs.h"

#include <cstdint>
#include <string>

namespace quorvel::app_lib {

dispatch::Json order_runs(const std::vector<std::optional<size_t>>& was, const std::vector<std::string_view>& ids,
                          size_t held_size) {
  bool same = was.size() == held_size;
  // The size test comes first because a shortened list can match at each index: was {0, 1} against
  // three held rows is not the same order.
  for (size_t at = 0; same && at < was.size(); ++at) same = was[at] == at;
  if (same) return nullptr;
  dispatch::Json pieces = dispatch::Json::array();
  int64_t run_from = -1;
  int64_t run_count = 0;
  auto close_run = [&] {
    if (run_count > 0) pieces.push_back(dispatch::Json::array({run_from, run_count}));
    run_count = 0;
  };
  // With "x" as the first id, was {none, 0, 1, 5} gives ["x", [0, 2], [5, 1]].
  for (size_t at = 0; at < was.size(); ++at) {
    if (!was[at]) {
      close_run();
      pieces.push_back(std::string(ids[at]));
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

void reply_delta(dispatch::Json& reply, const std::string& previous_token, dispatch::Json changed,
                 dispatch::Json gone, dispatch::Json order) {
  reply["since"] = previous_token;
  if (changed.empty() && gone.empty() && order.is_null()) {
    reply["unchanged"] = true;
    return;
  }
  reply["changed"] = std::move(changed);
  reply["gone"] = std::move(gone);
  reply["order"] = std::move(order);
}

}  // namespace quorvel::app_lib
