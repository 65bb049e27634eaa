// Fractional ordering keys: texts whose byte order is the display order of
// board cards, topics and board columns. A new key can always be made
// strictly between two others, so a move rewrites one key and never
// renumbers a list. Pure computation on text; safe from any thread.
//
// A key is an integer part (a head letter that fixes its length, then base-62
// digits) followed by a fraction of base-62 digits that never ends in "0".
// Keys are not unique: the same neighbours always give the same key, so
// readers order by (key, id).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::frindex {

// A canonical key strictly between `before` and `after` in byte order. An
// absent `before` puts the key ahead of `after`, an absent `after` puts it
// behind `before`; with both absent the key of an empty list, "a0". Refuses
// a bound that is not canonical (validate's sentence) and bounds that are
// not in strictly increasing order.
Result<std::string> key_between(std::optional<std::string_view> before,
                                std::optional<std::string_view> after);

// Nothing when `key` is canonical, else the sentence that says why not.
Status validate(std::string_view key);

}  // namespace quorvel::frindex
