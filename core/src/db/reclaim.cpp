/*
 * Measures a connection's free pages, runs VACUUM when they pass both thresholds, then truncates
 * the write-ahead log and prints the result. The steps hand their findings on in a ReclaimOutcome,
 * and an SQL error becomes a Failed outcome, so the caller still gets its connection back. The
 * checkpoint follows the VACUUM because in WAL mode the rewritten pages go to the log first, and
 * the main file shrinks only once they are checkpointed.
 */
#include "db/reclaim.h"

#include <fmt/format.h>

#include <iostream>
#include <limits>
#include <optional>

#include "db/reclaim_internal.h"

namespace quorvel::db {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Page counts and sizes come from the file; a corrupt header must not
// overflow the arithmetic, so products stop at the 64-bit limits.
int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // After an overflow neither factor is zero, so differing signs mean that the true product is
  // negative.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

ReclaimOutcome failed(std::string reason) {
  ReclaimOutcome outcome;
  outcome.kind = ReclaimOutcome::Kind::Failed;
  outcome.failure = std::move(reason);
  return outcome;
}

// Reads one integer pragma; nullopt and the failure text on error.
std::optional<int64_t> read_pragma(Connection& conn, const char* name, std::string& failure) {
  auto value = conn.query_int(fmt::format("PRAGMA {}", name));
  if (!value.ok()) {
    failure = fmt::format("读 {} 失败:{}", name, value.error().message);
    return std::nullopt;
  }
  return value->value_or(0);
}

}  // namespace

// Both comparisons are strict. With 4096-byte pages, 3000 free of 10000 is 12288000 bytes, past
// the size threshold, but 300000 > 300000 is false; 3001 free pages would be due. Multiplying both
// sides avoids dividing by a page count of 0.
bool reclaim_is_due(int64_t page_size, int64_t page_count, int64_t freelist_count) {
  return saturating_mul(freelist_count, page_size) > RECLAIM_MIN_FREE_BYTES &&
         saturating_mul(freelist_count, 100) > saturating_mul(page_count, RECLAIM_MIN_FREE_PERCENT);
}

ReclaimOutcome measure_and_vacuum(Connection& conn) {
  std::string failure;
  auto page_size = read_pragma(conn, "page_size", failure);
  if (!page_size) return failed(failure);
  auto page_count = read_pragma(conn, "page_count", failure);
  if (!page_count) return failed(failure);
  auto freelist_count = read_pragma(conn, "freelist_count", failure);
  if (!freelist_count) return failed(failure);

  if (!reclaim_is_due(*page_size, *page_count, *freelist_count)) {
    ReclaimOutcome skipped;
    skipped.free_bytes = saturating_mul(*freelist_count, *page_size);
    // Rounds down: 2999 free of 10000 pages gives 29.
    skipped.free_percent = *page_count < 1 ? 0 : saturating_mul(*freelist_count, 100) / *page_count;
    return skipped;
  }

  const int64_t bytes_before = saturating_mul(*page_count, *page_size);
  if (Status vacuum = conn.exec("VACUUM"); !vacuum.ok()) {
    return failed(fmt::format("VACUUM 失败:{}", vacuum.error().message));
  }
  auto pages_after = conn.query_int("PRAGMA page_count");
  if (!pages_after.ok()) {
    return failed(fmt::format("VACUUM 已完成但量不出结果:{}", pages_after.error().message));
  }
  ReclaimOutcome vacuumed;
  vacuumed.kind = ReclaimOutcome::Kind::Vacuumed;
  vacuumed.bytes_before = bytes_before;
  vacuumed.bytes_after = saturating_mul(pages_after->value_or(0), *page_size);
  return vacuumed;
}

ReclaimOutcome reclaim_inner(Connection& conn) {
  ReclaimOutcome outcome = measure_and_vacuum(conn);
  // The checkpoint runs whatever the measuring gave.
  auto busy = conn.query_int("PRAGMA wal_checkpoint(TRUNCATE)");
  // A failed checkpoint turns even a finished VACUUM into Failed and drops its sizes; an earlier
  // failure's text is kept in front.
  if (!busy.ok()) {
    std::string reason =
        outcome.kind == ReclaimOutcome::Kind::Failed
            ? fmt::format("{};收 WAL 失败:{}", outcome.failure, busy.error().message)
            : fmt::format("收 WAL 失败:{}", busy.error().message);
    return failed(std::move(reason));
  }
  outcome.checkpoint_busy = busy->value_or(0) != 0;
  return outcome;
}

void report_reclaim(const ReclaimOutcome& outcome, std::ostream& out) {
  if (outcome.checkpoint_busy) out << "INFO 收 WAL 时库正忙,本次未截断(下次开库再收)\n";
  switch (outcome.kind) {
    case ReclaimOutcome::Kind::Vacuumed:
      // Each figure is rounded down by itself, so they may not add up: 20.5 MiB shrunk to 10.9 MiB
      // prints 20, 10 and 9.
      out << fmt::format("INFO 开库回收空页:{} MiB → {} MiB(省下 {} MiB)\n",
                         outcome.bytes_before / kMiB, outcome.bytes_after / kMiB,
                         (outcome.bytes_before - outcome.bytes_after) / kMiB);
      break;
    case ReclaimOutcome::Kind::Skipped:
      // A skip with this much free space can only have missed the percentage threshold, which is
      // why the message names that one.
      if (outcome.free_bytes > RECLAIM_MIN_FREE_BYTES) {
        out << fmt::format("INFO 库里有 {} MiB 空页(占 {}%),未达回收占比闸({}%),这次不回收\n",
                           outcome.free_bytes / kMiB, outcome.free_percent,
                           RECLAIM_MIN_FREE_PERCENT);
      }
      break;
    case ReclaimOutcome::Kind::Failed:
      out << fmt::format("WARN 开库回收空页失败(不影响使用):{}\n", outcome.failure);
      break;
  }
  out.flush();
}

Connection& reclaim_free_pages_to(Connection& conn, std::ostream& out) {
  report_reclaim(reclaim_inner(conn), out);
  return conn;
}

Connection& reclaim_free_pages(Connection& conn) { return reclaim_free_pages_to(conn, std::cerr); }

}  // namespace quorvel::db
