// The backup engine: every space of the machine into one new, encrypted and
// self-verified backup file. Per space it opens the database read-only,
// checks that it is still the catalogued file at the current schema, takes
// a snapshot into the private staging directory, strips derived data,
// encrypts the snapshot under a partial name while a second thread reads
// the file back behind the writer with the current key (every check of
// verify_file), makes it durable, gives it its final name without ever
// replacing a file, deletes the plaintext, makes the directory entry
// durable and reads the file at its final name once more, authenticating
// every frame. Only a file that passed both readings is reported as made.
//
// Synchronous; run on one worker thread, one batch at a time (the
// coordinator admits one job at once). Each space is read through a
// connection of its own while it stays live.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backup/config/backup_settings.h"
#include "backup/engine/batch_result.h"
#include "backup/staging/snapshot_guard.h"
#include "base/result.h"
#include "spaces/descriptor.h"

namespace quorvel::backup::engine {

// The frame size of every file the engine writes.
inline constexpr std::uint32_t ENGINE_CHUNK = 262'144;
// Names of the engine's own leftovers in the backup directory: a backup
// file while it is written, and the probe of prepare_target. Neither ends
// in ".qvbak", so neither is ever listed as a backup.
inline constexpr std::string_view PARTIAL_PREFIX = ".qvbak-partial-";
inline constexpr std::string_view PROBE_PREFIX = ".qvbak-write-probe-";

// Makes sure the backup directory exists and takes a new file: creates it
// with missing parents, writes, syncs and deletes a probe file in it.
// Removes nothing else. Fails with BatchFatal::TargetDir carrying
// "建不出 {dir}:…" or "写不进 {dir}:…".
OrError<void, BatchFatal> prepare_target(const std::filesystem::path& dir);

// One batch over the spaces, in their order, into settings.dir under
// settings.key. Every failure is an outcome or the fatal reason; an empty
// list touches neither directory. Before the first space it removes the
// partial files and probes a killed batch left (they hold no plaintext).
BackupBatchResult backup_all(std::span<const spaces::SpaceDescriptor> spaces,
                             const config::BackupSettings& settings,
                             const std::filesystem::path& staging_dir, std::string_view app_version);

// Ends an attempt whose file failed after the plaintext is gone: deletes
// the file; Nothing when it is gone, else Invalid with the deletion's text.
SpaceFailure discard(const std::filesystem::path& path, const std::string& message);

// How an attempt ended after a failure: the space's failure, and the
// reason to stop the batch when its plaintext could not be deleted.
struct Ended {
  SpaceFailure failure;
  std::optional<BatchFatal> fatal;
};

// Ends an attempt that failed while its snapshot is armed: deletes the
// snapshot. On success the failure is the outcome unchanged; otherwise the
// batch stops with PlaintextUndeletable and the message becomes
// "{message};另外:{cleanup's text}", the leftover unchanged.
Ended finish_with_cleanup(staging::SnapshotGuard& guard, SpaceFailure failure);

}  // namespace quorvel::backup::engine
