// A helper of the page tests and benchmarks, never shipped: fills a space
// file with ideas as the notebook stores them, far faster than capturing
// them one command at a time through a page.
//
//   seed_ideas SPACE_FILE COUNT PER_DAY
//
// Each idea ("idea N: ...", N from 0 for the oldest) is written by the
// steps of the notebook's capture (the row, then its create op), with its
// creation time set on the row before the op reads it: the ideas are
// spread back from now, PER_DAY of them a day, the newest now, as a
// device that joined a space long in use holds them. The
// application must not run meanwhile. Exits 0 when every idea is in;
// otherwise says why.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "clock/clock.h"
#include "db/open.h"
#include "db/sqlite.h"
#include "oplog/writers.h"
#include "repo/ideas.h"

namespace {

using quorvel::Status;

template <class T>
T must(quorvel::Result<T> result, const char* step) {
  if (!result.ok()) {
    std::cerr << step << ": " << result.error().message << "\n";
    std::exit(1);
  }
  return std::move(result).value();
}

void must(const Status& status, const char* step) {
  if (!status.ok()) {
    std::cerr << step << ": " << status.error().message << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 4 || std::atoll(argv[2]) < 0 || std::atoll(argv[3]) < 1) {
    std::cerr << "usage: seed_ideas SPACE_FILE COUNT PER_DAY\n";
    return 2;
  }
  const long long count = std::atoll(argv[2]);
  const long long per_day = std::atoll(argv[3]);
  db::Connection conn = must(db::open(argv[1]), "open");
  clock::Clock clock = must(clock::Clock::load(conn), "clock");
  // A thousand ideas a transaction: a commit each would wait on the disk
  // for every idea.
  constexpr long long kBatch = 1000;
  for (long long start = 0; start < count; start += kBatch) {
    db::Transaction tx = must(db::Transaction::begin(conn), "begin");
    for (long long n = start; n < count && n < start + kBatch; n++) {
      const int64_t ms_back = (count - 1 - n) * 86'400'000 / per_day;
      std::string id = must(repo::add_item(conn, "idea " + std::to_string(n) + ": a line of text to show"),
                            "add the idea");
      must(conn.execute("UPDATE items SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                        "julianday('now') - ?1 / 86400000.0), updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                        "julianday('now') - ?1 / 86400000.0) WHERE id = ?2",
                        ms_back, id),
           "date the idea");
      must(oplog::item_create(conn, clock, id), "its create op");
    }
    must(tx.commit(), "commit");
  }
  return 0;
}
