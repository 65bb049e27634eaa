// What each item born in the inbox adds to the idea statistics (IdeaStats),
// so that counts kept from an earlier read can follow the few items that
// changed since, instead of a pass over every item at each refresh.
//
// An item's share depends on its birth (stage and time, set once) and on
// whether its column is a task column now; an item that is gone, or was
// born elsewhere, adds nothing. Runs inside the caller's transaction (or
// autocommit) with the space's database lock held; no state of its own.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "repo/search.h"

namespace quorvel::repo {

struct IdeaStatShare {
  bool in_period = false;  // born at or after the period start
  bool converted = false;  // now in a task column

  friend bool operator==(const IdeaStatShare&, const IdeaStatShare&) = default;
};

// By item id: only items born in the inbox have a share.
using IdeaStatShares = std::unordered_map<std::string, IdeaStatShare>;

// The share of every item born in the inbox; `since` is compared as text,
// as idea_stats compares it.
Result<IdeaStatShares> idea_stat_shares(db::Connection& conn, std::string_view since);
// The shares of those of `item_ids` that are items born in the inbox.
Result<IdeaStatShares> idea_stat_shares_among(db::Connection& conn, std::string_view since,
                                              const std::vector<std::string>& item_ids);

// Adds what `share` adds to `stats` (`sign` -1 takes it back).
void add_share(IdeaStats& stats, const IdeaStatShare& share, int sign);
// The counts `shares` add up to.
IdeaStats counted(const IdeaStatShares& shares);

}  // namespace quorvel::repo
