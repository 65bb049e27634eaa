// The joining side of the snapshot tests: an empty space with its ".boot"
// directory, snapshots of a source space received into it, and the small
// raw edits that forge or damage a received file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "clock/ulid.h"
#include "db/sqlite.h"
#include "sync/boot/make_snapshot.h"
#include "sync/boot/snapshot_fixture.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::boot {

struct Joining {
  testing::TestSpace space;
  testing::TempDir dir;
  std::filesystem::path boot = dir.path() / ".boot";

  Joining() { testing::must_ok(spaces::ensure_data_dir(boot)); }
  std::string device_id() {
    return testing::must(transport::meta_get(space.conn, "device_id")).value();
  }
};

// A snapshot of `source` where BootReceiver leaves a completed transfer.
inline std::filesystem::path receive_snapshot(Served& source, const std::filesystem::path& boot) {
  SnapshotFile made = testing::must(make_snapshot(source.space.path, source.boot));
  std::filesystem::path to = boot / ("boot-recv-" + clock::new_ulid() + ".sqlite3");
  std::filesystem::copy_file(made.path, to);
  std::filesystem::remove(made.path);
  ::chmod(to.c_str(), 0600);
  return to;
}

// A read-write connection to a received file, for forging it.
inline db::Connection open_received(const std::filesystem::path& path) {
  return testing::must(db::Connection::open(path.string(), SQLITE_OPEN_READWRITE));
}

// Whether the snapshot is still attached to the space's connection.
inline bool boot_attached(db::Connection& conn) {
  return testing::must(conn.query_int("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'boot'"))
             .value_or(0) > 0;
}

}  // namespace quorvel::sync::boot
