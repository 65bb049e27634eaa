// The organized list: items with their topics, read in two statements
// whatever the number of rows (one pass over the topic links of every listed
// item, one pass over the items) and joined in memory through a hash map.
// The idea lists use it here; the card lists of the board use the same
// topic pass.
//
// The WHERE and ORDER BY fragments are fixed texts of the code that name
// `items` by the alias `i`; a caller's value is never passed as a fragment,
// only bound to the parameters ?1, ?2, ... that a fragment may name.
// Runs inside the caller's transaction (or autocommit); no state of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "repo/records.h"

namespace quorvel::repo {

// Item id -> its topics, each list in topic order.
using TagRefMap = std::unordered_map<std::string, std::vector<TagRef>>;

// The topic pass: every link of the items matched by `where`, in topic order
// (with `params` bound to ?1, ?2, ... in turn).
Result<TagRefMap> tag_refs_where(db::Connection& conn, std::string_view where,
                                 std::span<const std::string> params = {});

// "?1, ..., ?N" for `count` values bound to parameters of their own; the
// text holds only their placeholders.
std::string placeholders(size_t count);
// Binds `params` to ?1, ?2, ... in turn.
Status bind_texts(db::Statement& stmt, std::span<const std::string> params);
// " AND i.id IN (?1, ..., ?N)": the fragment that narrows a list to `count`
// ids bound as its first parameters.
std::string among_ids(size_t count);

// Moves the item's topic list out of the map; empty when it has none.
std::vector<TagRef> take_tags(TagRefMap& tags, const std::string& item_id);

// The items matched by `where` in the order of `order` (no tie-break after
// it), each with its topics; `params` are bound to ?1, ?2, ... in both
// statements.
Result<std::vector<OrganizedRow>> organized_rows(db::Connection& conn, std::string_view where,
                                                 std::string_view order,
                                                 std::span<const std::string> params = {});

}  // namespace quorvel::repo
