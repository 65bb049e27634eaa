// The new order of a long list against the order its holder has, in the
// form the list answers carry: in the new order, each piece is either an
// id (a row the holder lacks) or [from, count], a run of the holder's
// order. A new idea on top of ten thousand is one id and one run. And the
// answer to a holder that carries those changes. Plain functions, no
// state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.h"

namespace quorvel::app_lib {

// `was[at]` is where the new list's row `at` stood in the held list (none:
// the holder lacks it) and `ids[at]` its id. Null when the new order is
// the held one, of `held_size` rows.
dispatch::Json order_runs(const std::vector<std::optional<size_t>>& was, const std::vector<std::string_view>& ids,
                          size_t held_size);

// Fills `reply` (which holds the new token) as the answer to a holder of
// the list of `previous_token`: {"since", "unchanged": true} when nothing
// changed, {"since", "changed", "gone", "order"} otherwise.
void reply_delta(dispatch::Json& reply, const std::string& previous_token, dispatch::Json changed,
                 dispatch::Json gone, dispatch::Json order);

}  // namespace quorvel::app_lib
