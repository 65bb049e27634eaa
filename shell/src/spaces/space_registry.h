// The process-wide registry of spaces that the shell keeps for the life of
// the process: the space supervisor (which knows every running space), the
// data directory (none in test mode), the ".boot" directory handed to every
// runtime, and the spaces found at start but not opened, with the reason.
//
// Activation brings one open space into the running application: the
// supervisor registers it, and a forwarding loop turns each of the space's
// sync events into an event for the windows.
//
// Thread safety: shared by every command without a lock of its own; the
// supervisor guards its table itself, `reserved` has its own mutex, the
// lifecycle lock is asynchronous, and the other members never change.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/result.h"
#include "spaces/lifecycle_lock.h"
#include "spaces/native_file_key.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "spaces/identity.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/time_source.h"
#include "sync/transport/common/timing.h"

namespace quorvel::app_lib::spaces {

// A space found at start-up but not opened, listed with its reason.
struct DeadSpace {
  std::string id;
  std::string reason;
  friend bool operator==(const DeadSpace&, const DeadSpace&) = default;
};

struct Spaces {
  std::shared_ptr<sync::supervisor::SpaceSupervisor> supervisor;
  std::optional<std::filesystem::path> data_dir;  // absent in test mode
  std::filesystem::path boot_dir;
  std::vector<DeadSpace> dead;

  // The sync account ids that join attempts reserved: in memory only, so
  // empty after every start.
  struct Reserved {
    mutable std::mutex mutex;
    std::set<std::string> accounts;  // guarded by mutex
  } reserved;

  // The cancel watch of the join in flight; present exactly while one is.
  struct JoinCancel {
    mutable std::mutex mutex;
    std::shared_ptr<sync::transport::ShutdownWatch> watch;  // guarded by mutex
  } join_cancel;

  // Tests only: the run loop of a join's staging runtime instead of the
  // product's. Set before the first command.
  sync::supervisor::RuntimeBody staging_body;

  // How long a reset waits for a running space to let go: the default
  // outside tests.
  sync::supervisor::ResetTiming reset_timing;
  // What the commands' own deadlines wait on, and for how long (the reply
  // from a runtime, a join's limits): real time and the product's values
  // outside tests. Set before the first command, never changed after.
  sync::transport::TimeSource time;
  sync::transport::Timing timing;
  // The test roots the account connections and the join's staging runtime
  // trust beside the built-in ones, as every space runtime does; set at
  // start, empty outside test mode.
  std::vector<std::string> extra_roots_pem;

  Spaces() = default;
  Spaces(const Spaces&) = delete;
  Spaces& operator=(const Spaces&) = delete;
  // Drops the supervisor (and with it every runtime's event sender), then
  // waits for the forwarding loops, which then run out of events.
  ~Spaces();

  // The running space for commands that write through the sync layer:
  // refused, with the reason, while the space waits for a restart.
  Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> get_writable(std::string_view id) const;

  // The event forwarding loop of one activation; kept so that the registry
  // outlives none of them.
  void keep_forwarder(std::thread forwarder);

  // Waits for the lock that the operations changing which spaces exist, or
  // an account of one, hold one at a time; the guard releases it.
  boost::asio::awaitable<LifecycleLock::Guard> lock_lifecycle() { return lifecycle_.lock(); }

 private:
  LifecycleLock lifecycle_;
  std::mutex forwarders_mutex_;
  std::vector<std::thread> forwarders_;  // guarded by forwarders_mutex_
};

// The restart refusal of get_writable, reason appended.
inline constexpr std::string_view RESTART_AFTER_BOOT_PREFIX =
    "此空间的初始同步已完成,但需要重启青札完成装配:";

// Registers the open space with the supervisor and starts forwarding its
// sync events to the windows; a space given a veto works locally with its
// sync off and the veto text as its status error. With a file key the
// connection must be open on that file (the one the vetoes were computed
// on), else the activation is refused.
Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> activate_space(
    App& app, Spaces& spaces, const std::string& id, const std::filesystem::path& db_path,
    db::Connection conn, clock::Clock clock, std::optional<std::string> veto,
    std::optional<quorvel::spaces::NativeFileKey> file_key = std::nullopt);

// One sync event of a space as the windows receive it: "sync-status",
// "sync-changed", "sync-toast", "sync-pair", "sync-boot" to the notebook
// window, "space-name-changed" to the capture window, then the notebook.
// Payload members are sorted by name, those of the status record too.
void forward_sync_event(const ShellPort& shell, const std::string& space_id,
                        const sync::transport::SyncEvent& event);

// Whether the space holds any item at all, whatever its state.
Result<bool> space_has_item(db::Connection& conn);

// The identity of every running space, each read under its own locks; the
// first failure is the answer.
Result<std::vector<quorvel::spaces::SpaceIdentity>> live_identities(const Spaces& spaces);

}  // namespace quorvel::app_lib::spaces
