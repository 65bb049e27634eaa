// The snapshot file of an initial sync: a standalone copy of one space
// database that a serving device streams to a device joining the space with
// an empty copy. Plain value; safe to copy between threads.
//
// Both kinds of snapshot file live in the snapshot directory ".boot" beside
// the space databases (0700, files 0600), and the start-up sweep removes any
// left behind by a stopped process:
// - "boot-snapshot-{ULID}.sqlite3", made by make_snapshot on the serving
//   device, deleted by its owner when the transfer ends;
// - "boot-recv-{transfer}.sqlite3", written by BootReceiver on the joining
//   device, deleted after the import whatever its outcome.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvel::sync::boot {

// Every chunk but the last carries exactly this many bytes; the last one at
// most this many.
inline constexpr int64_t kChunkBytes = 262'144;
// The largest snapshot a receiver takes (8 GiB).
inline constexpr int64_t kMaxSnapshotBytes = 8'589'934'592;

inline constexpr std::string_view kSnapshotPrefix = "boot-snapshot-";
inline constexpr std::string_view kReceivePrefix = "boot-recv-";
inline constexpr std::string_view kSnapshotSuffix = ".sqlite3";

struct SnapshotFile {
  std::filesystem::path path;    // the snapshot directory / "boot-snapshot-{ULID}.sqlite3"
  int64_t bytes = 0;             // the file's size, at least 1
  std::array<uint8_t, 32> sha256{};  // the digest of the whole file
};

}  // namespace quorvel::sync::boot
