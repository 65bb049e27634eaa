// The steps of the free-page reclaim (db/reclaim.h), exposed so that the
// thresholds and the report can be checked without going through stderr.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "db/sqlite.h"

namespace quorvel::db {

// VACUUM rewrites the whole file, so it runs only past both thresholds.
inline constexpr int64_t RECLAIM_MIN_FREE_BYTES = 8 * 1024 * 1024;
inline constexpr int64_t RECLAIM_MIN_FREE_PERCENT = 30;

struct ReclaimOutcome {
  enum class Kind { Skipped, Vacuumed, Failed };
  Kind kind = Kind::Skipped;
  // Skipped: the free space found.
  int64_t free_bytes = 0;
  int64_t free_percent = 0;
  // Vacuumed: the file size before and after.
  int64_t bytes_before = 0;
  int64_t bytes_after = 0;
  // Failed: the complete reason.
  std::string failure;
  // The truncating checkpoint found the database busy and left the log.
  bool checkpoint_busy = false;
};

// True when the free pages are more than RECLAIM_MIN_FREE_BYTES and more than
// RECLAIM_MIN_FREE_PERCENT of the file. Products saturate at the 64-bit limits.
bool reclaim_is_due(int64_t page_size, int64_t page_count, int64_t freelist_count);

// Measures the free pages and vacuums when both thresholds are passed.
ReclaimOutcome measure_and_vacuum(Connection& conn);

// measure_and_vacuum, then the truncating checkpoint, as one outcome.
ReclaimOutcome reclaim_inner(Connection& conn);

// The lines that the outcome reports (none for a small skip).
void report_reclaim(const ReclaimOutcome& outcome, std::ostream& out);

// reclaim_free_pages with the report going to `out` instead of stderr.
Connection& reclaim_free_pages_to(Connection& conn, std::ostream& out);

}  // namespace quorvel::db
