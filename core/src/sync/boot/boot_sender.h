// BootSender: turns one snapshot file into the messages of its transfer, an
// Offer and then the file in consecutive chunks of kChunkBytes (the last one
// shorter or equal). It reads the file once, sequentially, one chunk buffer
// at a time; it performs no network I/O and never deletes the file (its
// owner does when the transfer ends).
//
// One thread at a time; movable, not copyable; dropping it closes the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "sync/boot/boot_msg.h"
#include "sync/boot/snapshot_file.h"

namespace quorvel::sync::boot {

class BootSender {
 public:
  // Opens the file for reading and picks a new transfer id; "打开快照失败:"
  // and the system's text when the file can't be opened.
  static Result<BootSender> create(const SnapshotFile& snapshot);

  BootSender(BootSender&& other) noexcept;
  BootSender& operator=(BootSender&& other) noexcept;
  BootSender(const BootSender&) = delete;
  BootSender& operator=(const BootSender&) = delete;
  ~BootSender();

  // The Offer first, then the chunks in file order (`last` on the final one
  // only), then nothing. A read error or a file shorter than announced
  // gives "读快照块失败(文件在发送中被动过?):…"; the owner then ends the
  // transfer. Never reads past the announced size.
  Result<std::optional<BootMsg>> next_msg();

  const std::string& transfer() const { return transfer_; }

 private:
  BootSender() = default;
  void close_file();

  std::string transfer_;
  int64_t bytes_ = 0;
  std::array<uint8_t, 32> sha256_{};
  int64_t sent_ = 0;
  int fd_ = -1;
  uint32_t next_idx_ = 0;
  bool offered_ = false;
};

}  // namespace quorvel::sync::boot
