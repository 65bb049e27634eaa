// The shared handles of one space runtime: what the supervisor hands to the
// runtime task when it starts it (Reservation::commit), and what the join
// flow hands to the temporary runtime of its staging space. The run loop
// builds its pump state on top of it.
//
// A plain record of handles; the task owns it for its whole life and drops
// every reference (to the connection above all) when it ends. What the
// handles point at is shared with the commands and the reset, each piece
// behind its own lock or atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "spaces/shared_handle.h"
#include "sync/engine/peer_caps.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/transport/common/flags.h"
#include "sync/transport/common/boot_commit.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/free_space.h"
#include "sync/transport/common/oplog_notice.h"
#include "sync/transport/common/set_status.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/time_source.h"
#include "sync/transport/common/timing.h"

namespace quorvel::sync::transport {

// Why the space waits for an application restart; written by the runtime.
using RestartSlot = std::shared_ptr<spaces::Locked<std::optional<std::string>>>;

// The runtime's place in the shared LAN listener's admission table.
struct LanHost {
  std::string space_id;
  std::shared_ptr<lan_net::LanAdmission> admission;
  uint64_t ticket = 0;  // the runtime's generation there
};

struct Transport {
  // The space's database file (the initial sync copies snapshots from it)
  // and the directory of initial-sync snapshot files.
  std::filesystem::path db_path;
  std::filesystem::path boot_dir;
  // Present only when the process has a LAN admission.
  std::optional<LanHost> lan;
  spaces::SharedConnection db;
  spaces::SharedClock clock;
  SharedStatus status;
  EventSender events;
  ControlReceiver control;
  // Raised by the update hook on every op-log write.
  std::shared_ptr<OpLogNotice> oplog;
  // Set when the runtime must exit; wakes every wait made with it.
  std::shared_ptr<ShutdownWatch> shutdown;
  RestartSlot restart;
  // True while the engine slot holds an engine; the peers' capabilities.
  std::shared_ptr<transport::EngineFlag> gate_flag;
  std::shared_ptr<engine::PeerCaps> caps;
  // Handed to the engine slot unchanged; whether sessions may serve an
  // initial-sync snapshot.
  bool engine_flag = false;
  bool serves_snapshots = false;
  // Every timer of the runtime waits through `time`, for a duration of
  // `timing`.
  TimeSource time;
  Timing timing;
  // Where the initial sync's long steps run (the snapshot copy and the
  // import), never on the runtime's task; empty: the system executor's
  // threads.
  boost::asio::any_io_executor blocking;
  // Asked for the free space before a snapshot is accepted; empty:
  // free_space.
  FreeSpaceProbe free_space;
  // PEM certificates the server connections trust beside the built-in
  // roots (a test relay's root); empty in the product.
  std::vector<std::string> extra_roots_pem;
  // The one-shot initial-sync commit notice, when someone waits for it.
  BootCommitSlot boot_commit;
};

}  // namespace quorvel::sync::transport
