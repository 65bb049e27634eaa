// A data directory of several spaces with many ideas each, for the
// start-up benchmarks: the main space "notebook.sqlite3" and further
// "<ULID>.sqlite3" spaces, every idea in the inbox.
#pragma once

#include <filesystem>

#include "bench_space.h"

namespace quorvel::bench_support {

// `count` live inbox ideas, ids I0000001..., born on this device.
inline void insert_ideas(db::Connection& conn, int64_t count) {
  must(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "SELECT printf('I%07d', i), printf('idea %d written down quickly', i), 'inbox', "
      "       printf('2026-%02d-%02dT00:00:00Z', 1 + i % 12, 1 + i % 28), "
      "       '2026-09-01T00:00:00Z', 'inbox', (SELECT value FROM sync_meta WHERE key = 'device_id') "
      "FROM n",
      count));
}

// A data directory with `spaces` spaces (the main one included) of `items`
// ideas each, in `dir` (created when missing).
inline std::filesystem::path prepared_data_dir(
    int spaces, int64_t items,
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quorvel-bench-setup-" + clock::new_ulid())) {
  std::filesystem::create_directories(dir);
  for (int s = 0; s < spaces; ++s) {
    std::string file = s == 0 ? "notebook.sqlite3" : clock::new_ulid() + ".sqlite3";
    db::Connection conn = must(db::open((dir / file).string()));
    must(clock::Clock::load(conn));
    insert_ideas(conn, items);
  }
  return dir;
}

}  // namespace quorvel::bench_support
