// The two long steps of an initial sync, run on the blocking worker pool
// and never on a runtime's task: making the snapshot a joining device asked
// for (a copy of the space file through a connection of its own, no lock of
// the space held) and importing a received one (under the space's database
// and clock locks for the whole import). Each job ends with a plain record
// that the session takes back on its task.
//
// Thread safety: a job runs on one pool thread; ImportCancel may be asked
// from any thread while the job runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "spaces/shared_handle.h"
#include "sync/boot/import_snapshot.h"
#include "sync/boot/snapshot_file.h"

namespace quorvel::sync::transport {

// A file of the snapshot directory deleted when its owner drops it, unless
// released: whatever way a transfer ends, its file goes with it.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedFile(OwnedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Deletes the file now (a failure is ignored).
  void remove();

 private:
  std::filesystem::path path_;
};

// Asks a running import to stop: the statement running now, and every
// later one, is interrupted, and the import's transaction rolls back.
struct ImportCancel {
  std::atomic<bool> stop{false};
  void request() { stop = true; }
};

// A snapshot made for a joining device, or why none could be.
struct MadeSnapshot {
  Result<boot::SnapshotFile> made = fail("");
  OwnedFile file;  // the made file, deleted unless it is served
};

// A received snapshot's import. `disk_full` when the database said it was
// out of room (SQLITE_FULL): not the snapshot's fault.
struct ImportedSnapshot {
  Result<boot::ImportOutcome> imported = fail("");
  bool disk_full = false;
};

using BootJobResult = std::variant<MadeSnapshot, ImportedSnapshot>;

// make_snapshot of the space file at `space_db` into `dir`.
MadeSnapshot make_snapshot_job(const std::filesystem::path& space_db, const std::filesystem::path& dir);

// Locks the database, then the clock, and imports `received`; the file is
// deleted afterwards whatever the outcome. `cancel` interrupts it.
ImportedSnapshot import_job(const spaces::SharedConnection& db, const spaces::SharedClock& clock,
                            OwnedFile received, const std::shared_ptr<ImportCancel>& cancel);

}  // namespace quorvel::sync::transport
