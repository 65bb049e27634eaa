// One space set up for use, as the supervisor publishes it: the space's only
// database connection and its clock, its sync status record and the handles
// its sync runtime shares with the commands. Every space-scoped command gets
// it from SpaceSupervisor::get, writes under write_locks() (reads under
// read_lock()), refuses while restart_required() gives a text, and asks
// veto() before it sends anything to the runtime.
//
// Thread safety: shared by the supervisor, the commands and the reset. The
// handles never change after construction; what they point at sits behind
// its own lock (or is atomic). Lock order for writers: db, then clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "db/sqlite.h"
#include "spaces/shared_handle.h"
#include "sync/engine/peer_caps.h"
#include "sync/transport/common/flags.h"
#include "sync/supervisor/op_tracker.h"
#include "sync/supervisor/runtime_task.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/set_status.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/sync_status.h"
#include "sync/transport/transport.h"

namespace quorvel::sync::supervisor {

// The database lock and then the clock lock of one space, held until the
// value is dropped (clock released first). It also keeps both handles alive
// while it holds their locks.
struct WriteLocks {
  spaces::SharedConnection db_handle;
  spaces::SharedClock clock_handle;
  std::unique_lock<std::mutex> db_guard;
  std::unique_lock<std::mutex> clock_guard;
  db::Connection& conn;
  clock::Clock& clock;
};

// The database lock of one space alone, for a read.
struct ReadLock {
  spaces::SharedConnection db_handle;
  std::unique_lock<std::mutex> db_guard;
  db::Connection& conn;
};

// Why the space waits for an application restart; set by the runtime.
using RestartSlot = transport::RestartSlot;

struct ActiveRuntime {
  // A runtime of fresh handles around the space's connection and clock and
  // the sending end of its control queue: an all-empty status, no restart
  // reason, shutdown not asked, no engine, no peer capabilities, no long
  // command, no task yet.
  ActiveRuntime(std::string id, std::filesystem::path db_path, db::Connection conn, clock::Clock clock,
                transport::ControlSender control, uint64_t ticket, std::optional<std::string> veto);
  ActiveRuntime(const ActiveRuntime&) = delete;
  ActiveRuntime& operator=(const ActiveRuntime&) = delete;

  // Locks db, then clock.
  WriteLocks write_locks() const;
  ReadLock read_lock() const;
  // A copy of the status record, taken under its lock.
  transport::SyncStatus status_copy() const;
  // A copy of the restart reason, if the space waits for a restart.
  std::optional<std::string> restart_required() const;
  // A copy of the reason the space was set up without a runtime, if any.
  std::optional<std::string> veto() const;

  // Hands the runtime task's handle over (once, at activation).
  void set_task(RuntimeTask task);
  // Takes the runtime task's handle; nothing for a space without a task or
  // when it was taken already.
  std::optional<RuntimeTask> take_task();

  const std::string id;  // "main" or a ULID
  const std::filesystem::path db_path;
  // The space's only connection and its clock.
  const spaces::SharedConnection db;
  const spaces::SharedClock clock;
  const transport::SharedStatus status;
  // The sending end of the bounded queue (capacity 8) that carries command
  // requests to the runtime; closed when the space has no runtime task.
  const transport::ControlSender control;
  // Set (once, by the reset) to ask the runtime to exit; wakes the
  // runtime's waits at once.
  const std::shared_ptr<transport::ShutdownWatch> shutdown;
  const RestartSlot restart;
  const std::shared_ptr<OpTracker> ops;
  // True while the runtime's engine slot holds an engine; read by the board
  // column gate.
  const std::shared_ptr<transport::EngineFlag> gate_flag;
  const std::shared_ptr<engine::PeerCaps> caps;
  // The reservation's ticket; also the runtime's generation for its LAN
  // seat.
  const uint64_t ticket;

 private:
  // Fixed at activation and never changed, so it needs no lock.
  const std::optional<std::string> veto_;
  // The runtime task's handle: absent for a vetoed space and once the reset
  // took it.
  spaces::Locked<std::optional<RuntimeTask>> task_{std::nullopt};
};

}  // namespace quorvel::sync::supervisor
