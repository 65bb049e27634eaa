// The decrypted database of a restore while it sits in the staging
// directory: OpenLibrary checks and migrates it and strips its sync
// identity; ClosedLibrary, after the connection is closed and the file is
// on disk, publishes it under a new space id in the data directory. Every
// step fails with a RestoreFailure and leaves the staging file for the
// caller's guard to delete. One library belongs to one restore.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/format.h"
#include "backup/restore/restore_failure.h"
#include "base/or_error.h"
#include "db/sqlite.h"

namespace quorvel::backup::restore::library {

class ClosedLibrary;

template <class T>
using Outcome = OrError<T, RestoreFailure>;

class OpenLibrary {
 public:
  // Opens the file read-write with a busy timeout of 5 s and foreign keys
  // on. Keeps SQLite's rollback journal ("delete"), never WAL, so that the
  // closed file is self-contained.
  static Outcome<OpenLibrary> open(const std::filesystem::path& path);

  // The database's user_version must be the trailer's and not newer than
  // this program's; then every migration runs, and the journal mode is
  // checked to be "delete".
  Outcome<void> forward(std::int64_t trailer_version);
  // integrity_check "ok", no foreign-key violation, no image waiting for
  // its bytes.
  Outcome<void> precheck();
  // Deletes the sync configuration and compacts the op log under a new
  // device identity, which the library keeps.
  Outcome<void> clear_identity();
  // Closes the connection, checks that no journal, WAL or shared-memory
  // file remains, and flushes the file to stable storage.
  Outcome<ClosedLibrary> close(const Trailer& trailer) &&;

  const std::optional<std::string>& device_id() const { return device_id_; }

 private:
  OpenLibrary(std::filesystem::path path, db::Connection conn) : path_(std::move(path)), conn_(std::move(conn)) {}

  std::filesystem::path path_;
  db::Connection conn_;
  std::optional<std::string> device_id_;  // set by clear_identity
};

// Where publish put the space.
struct Published {
  std::string space_id;
  std::filesystem::path path;
};

class ClosedLibrary {
 public:
  const std::filesystem::path& path() const { return path_; }
  const Trailer& trailer() const { return trailer_; }
  const std::string& device_id() const { return device_id_; }

  // A hard link of the same name in the data directory, never replacing a
  // file, and the data directory flushed so the new name survives a power
  // cut (a failed flush removes the new name again). `after_link` runs
  // once the name is durable, before the staging name is removed (a test
  // stops the process there). Then the staging name is removed and the
  // staging directory flushed; failures of those two are ignored here,
  // since the guard's clean-up reports what stays.
  Outcome<Published> publish(const std::filesystem::path& data_dir, const std::function<void()>& after_link = {}) const;

 private:
  friend class OpenLibrary;
  ClosedLibrary(std::filesystem::path path, Trailer trailer, std::string device_id)
      : path_(std::move(path)), trailer_(std::move(trailer)), device_id_(std::move(device_id)) {}

  std::filesystem::path path_;
  Trailer trailer_;
  std::string device_id_;
};

}  // namespace quorvel::backup::restore::library
