// The joining side of an initial sync inside a server session: while the
// space has no engine, one online peer after the other is asked for a
// snapshot; its Offer is checked against the free disk space, its chunks
// are written by a BootReceiver, and the complete file is imported on the
// blocking pool (boot_jobs.h). A watchdog of 30 s moves on to the next peer
// when the asked one stays silent.
//
// Failed imports in a row wait longer before the next request: 30 s,
// doubled each time up to 30 minutes, remembered across the sessions of
// one runtime (BootMemory), so that a snapshot that can never import (say,
// of another schema version) is not fetched again and again.
//
// Per session, on the runtime's task only; dropping it drops the receiver,
// whose partial file goes with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/boot/boot_msg.h"
#include "sync/boot/boot_receiver.h"
#include "sync/transport/common/boot_commit.h"
#include "sync/transport/boot/boot_jobs.h"
#include "sync/transport/common/free_space.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::transport {

namespace deck {
struct Deck;
}

inline constexpr uint64_t kBootDiskFactor = 3;
inline constexpr std::chrono::minutes kBootFailedMostWait{30};

// Outlives the sessions of one runtime.
struct BootMemory {
  uint32_t failed_in_row = 0;
  // No request before this instant (after a failed import).
  std::optional<SteadyTime> not_before;
};

// The wait after `failed_in_row` failed imports: the watchdog, doubled for
// every failure after the first, at most 30 minutes.
std::chrono::milliseconds failed_import_wait(std::chrono::milliseconds watchdog, uint32_t failed_in_row);

// 3 × `bytes`, the largest value on overflow.
uint64_t disk_needed(uint64_t bytes);

// What the session does once an import ended.
struct ImportEnd {
  // The engine can start: run the fresh-session steps.
  bool engine_ready = false;
  // End the session with the disk pause / with this restart text.
  bool disk_pause = false;
  std::optional<std::string> restart;
};

struct BootFlow {
  std::filesystem::path dir;
  std::chrono::milliseconds watchdog{30'000};
  FreeSpaceProbe free_space;
  BootMemory& memory;

  // The online peers in the order they came; the first is asked next.
  std::deque<std::string> peers;
  std::optional<std::string> source;
  std::optional<boot::BootReceiver> rx;
  std::optional<SteadyTime> deadline;
  bool importing = false;
  // Set when the disk is too small: the session ends with its pause.
  bool disk_pause = false;

  void peer_online(const std::string& device);
  // The peer went offline; when it was the source, the next is taken.
  void peer_offline(const std::string& device);

  // Asks the first online peer, unless an engine runs, a peer was asked,
  // an import runs, nobody is online or a failed import still holds the
  // requests back. The send's error is the result.
  Status try_request(deck::Deck& deck);
  // Drops the source and the receiver (and its file); the first peer goes
  // to the back.
  void rotate();

  // An initial-sync message from `from`. Returns the received file when an
  // import is to start now (the caller runs import_job on it).
  Result<std::optional<OwnedFile>> on_msg(deck::Deck& deck, const std::string& from, boot::BootMsg msg);
  // The watchdog passed: the next peer is asked.
  Status on_deadline(deck::Deck& deck);
  // The import job ended: the status, toasts and events it calls for, and
  // the commit notice to whoever waits in `commit`.
  ImportEnd on_imported(deck::Deck& deck, ImportedSnapshot result, const BootCommitSlot& commit);

 private:
  Status on_offer(deck::Deck& deck, const std::string& from, const boot::BootMsg::Offer& offer);
  Result<std::optional<OwnedFile>> on_chunk(deck::Deck& deck, const std::string& from, boot::BootMsg::Chunk chunk);
  Status refused(deck::Deck& deck, std::string text);
};

}  // namespace quorvel::sync::transport
