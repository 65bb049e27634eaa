// The new order of a long list against the order its holder has, in the
// form the list answers carry: in the new order, each piece is either an
// id (a row the holder lacks) or [from, count], a run of the holder's
// order. A new idea on top of ten thousand is one id and one run.
// Plain function, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "dispatch/args.h"

namespace quorvel::app_lib {

// `was[at]` is where the new list's row `at` stood in the held list (none:
// the holder lacks it) and `ids[at]` its id. Null when the new order is
// the held one, of `held_size` rows.
dispatch::Json order_runs(const std::vector<std::optional<size_t>>& was, const std::vector<std::string_view>& ids,
                          size_t held_size);

}  // namespace quorvel::app_lib
