// The receiving side of an initial sync: whether this space may still be
// bootstrapped at all, and the all-or-nothing import of a received snapshot
// file. The import examines the file on its own first (a regular file in
// ".boot", sound pages, this program's schema version and exactly this
// space's schema), then attaches it read-only as "boot", copies it table by
// table inside one transaction, rebuilds what the merged op log derives,
// audits both sides and the result, marks the space bootstrapped, moves the
// clock up to the newest HLC and commits; any failure before the commit
// rolls everything back and leaves the space exactly as it was.
//
// The caller holds the space's database lock and then its clock lock for
// the whole call; the connection is the space's own (opened by db::open,
// URI file names on).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

// The counts of a committed import. Board columns, comments and image
// counters are copied but not counted.
struct ImportOutcome {
  uint64_t topic_count = 0;
  uint64_t item_count = 0;
  uint64_t link_count = 0;
  uint64_t image_count = 0;
  uint64_t revision_count = 0;
  uint64_t op_count = 0;
  // Set when the snapshot could not be detached after the commit: the
  // connection still has it attached and must be reopened; the caller
  // records this text as the space's restart flag.
  std::optional<std::string> restart_reason;
};

// Nothing when the space may be bootstrapped: no "bootstrapped_at", a
// device id, no op of another device, no row without its op, and its own
// log in the strict shapes; otherwise the refusal. Reads only.
Status check_fresh_to_account(db::Connection& conn);

// Imports the received snapshot at `path` into the space of `conn`.
Result<ImportOutcome> import_snapshot(db::Connection& conn, clock::Clock& clock,
                                      const std::filesystem::path& path);

// The copy, audits, marks and commit, with the snapshot attached as "boot";
// part of import_snapshot, which attaches and detaches around it.
Result<ImportOutcome> import_attached(db::Connection& conn, clock::Clock& clock);

// The task seed columns take the title, position and earliest tombstone
// that the merged op log gives them; only inside the import's transaction.
Status materialize_task_seed_columns(db::Connection& conn);

// The read-only URI under which a snapshot path is attached: each "%" as
// "%25", each backslash as "/", leading "/" dropped, then
// "file:///{rest}?mode=ro". The path holds no "?" or "#" (refused before).
std::string attach_uri(std::string_view path);

}  // namespace quorvel::sync::boot
