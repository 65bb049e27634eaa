// BootReceiver: turns the chunks of one announced transfer back into a file
// in the snapshot directory, checking order, chunk lengths, total size and
// the SHA-256 digest as the bytes arrive (the file is never read back). It
// performs no network I/O; its owner feeds it the opened messages of one
// sending device.
//
// Lifecycle: receiving (file open) → Complete (file closed and kept for the
// import, which its owner deletes afterwards) or aborted (file deleted).
// Both are finished and ignore every later chunk. Dropping a receiver that
// is still receiving deletes its partial file.
//
// One thread at a time; movable, not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"

namespace quorvel::sync::boot {

enum class ChunkOutcome {
  Accepted,  // written and hashed; more chunks are expected
  Ignored,   // another device or transfer, or already finished: nothing changed
  Complete,  // last chunk written, size and digest match, file closed and kept
};

class BootReceiver {
 public:
  // Checks the Offer (a ULID transfer id in either case, 1 to
  // kMaxSnapshotBytes bytes, a 32-byte digest) and creates
  // "boot-recv-{transfer}.sqlite3" in `dir` exclusively with the bits 0600.
  // Each refusal is its sentence; a refused Offer creates no file.
  static Result<BootReceiver> start(const std::filesystem::path& dir, std::string_view from_device,
                                    std::string_view transfer, int64_t bytes,
                                    std::span<const uint8_t> sha256);

  BootReceiver(BootReceiver&& other) noexcept;
  BootReceiver& operator=(BootReceiver&& other) noexcept;
  BootReceiver(const BootReceiver&) = delete;
  BootReceiver& operator=(const BootReceiver&) = delete;
  ~BootReceiver();

  // Takes one chunk. A chunk before the last must hold exactly kChunkBytes
  // bytes and the last one at most kChunkBytes: with any length accepted,
  // empty chunks would keep a transfer alive for ever. Every error deletes
  // the file and finishes the receiver.
  Result<ChunkOutcome> on_chunk(std::string_view from_device, std::string_view transfer,
                                uint32_t idx, bool last, std::span<const uint8_t> data);

  // Closes the file if open and deletes it (a failure to delete is
  // ignored); the receiver is finished.
  void abort();

  const std::filesystem::path& path() const { return path_; }
  int64_t announced_bytes() const { return bytes_; }
  int64_t received_bytes() const { return received_; }
  bool finished() const { return finished_; }

 private:
  BootReceiver() = default;
  // The receiver's error: the file is deleted and the receiver finished.
  Error fail_and_abort(std::string message);

  std::string from_device_;
  std::string transfer_;
  std::filesystem::path path_;
  int64_t bytes_ = 0;
  std::vector<uint8_t> sha256_;
  Sha256Stream digest_;
  int64_t received_ = 0;
  int fd_ = -1;
  uint32_t next_idx_ = 0;
  bool finished_ = false;
};

}  // namespace quorvel::sync::boot
