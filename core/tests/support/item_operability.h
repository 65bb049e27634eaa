// The last step of a convergence test: whatever mix of fields the devices
// converged on, every item stands in exactly one of the lists the pages show
// (inbox, filed ideas, board, the two recycle bins, the sealed book), and
// every operation the pages offer there works on it. Single-threaded, like
// every test space.
#pragma once

#include <string_view>

#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::testing {

// On one device: checks that each item is listed exactly once, then, item by
// item, runs what its place offers: an idea is edited, filed under a topic,
// has its topics removed, is promoted and reverted, deleted and purged; a
// card is renamed, given a due day and a priority, dropped to the front of
// its column, moved to another column, deleted and purged; an item in a bin
// is restored, deleted and purged; a sealed item is unsealed and then
// treated where it lands. Every refusal is a gtest failure that names the
// device, the item, its place and the operation. Ends with the strict
// battery, so every write came with its op. Changes the space: call it last.
void expect_items_operable(db::Connection& conn, clock::Clock& clock, std::string_view who);

}  // namespace quorvel::testing
