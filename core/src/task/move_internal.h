// Helpers of the board moves that are no part of the task module's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::task {

// The key of a live task that a drop puts the card next to, absent for a
// live card without a key; a card that is no longer live is refused as a
// board that changed.
Result<std::optional<std::string>> neighbour_key(db::Connection& conn, std::string_view id);

// The key between two neighbour cards, either absent (that end of the
// column). A keyless before-neighbour bounds nothing (it heads the column); a
// keyless after-neighbour is refused, since no key sorts before it.
Result<std::string> key_between_cards(db::Connection& conn,
                                      std::optional<std::string_view> before_id,
                                      std::optional<std::string_view> after_id);

bool has_duplicates(const std::vector<std::string>& ids);
bool contains(const std::vector<std::string>& ids, std::string_view id);
// The list with every occurrence of `id` removed, order kept.
std::vector<std::string> without(const std::vector<std::string>& ids, std::string_view id);

// The item fields a move changes, in op order: the key within a column;
// stage and key across columns, and done_at on entering `done`.
std::vector<std::string> move_fields(std::string_view from, std::string_view to);

}  // namespace quorvel::task
