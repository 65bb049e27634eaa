// One server session of the run loop: from its connect phase through the
// connected loop to its end, with the relay, initial-sync, pairing and
// administration state it holds. Its steps live in the session_*.cpp files
// by branch of the loop; the record is made anew for every session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sync/transport/boot/boot_flow.h"
#include "sync/transport/boot/boot_jobs.h"
#include "sync/transport/boot/boot_serve.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/roster_sched.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/deck/relay_session.h"
#include "sync/transport/pairing/pair_flow.h"
#include "sync/transport/roster_keep.h"
#include "sync/transport/session/control_gates.h"
#include "sync/transport/session/offline_wait.h"
#include "sync/transport/session/server_connect.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync::transport::run_loop {

using sync_proto::ServerMsg;

// DiskPause: the initial sync found too little room; Restart: an imported
// snapshot needs the application started again (the session's text).
enum class SessionEnd { Reload, Stop, DiskPause, Restart };
using SessionResult = std::variant<SessionEnd, Error>;

struct Session {
  Transport& t;
  const SyncConfig& cfg;
  EngineSlot& slot;
  Hub& hub;
  asio::any_io_executor ex;
  uint64_t number = 0;
  std::shared_ptr<WsClient> ws;
  std::unique_ptr<RelaySession> relay;
  std::set<std::string> online;
  SteadyTime last_frame{};

  // session_relay.cpp: the relay session and the peers the server reports online
  deck::Deck deck();
  bool identity_current();
  Status dispatch(engine::Outputs outputs);
  void set_error(std::string text);
  void relay_session_booting();
  Status relay_session_up();
  Status peer_up(const std::string& peer);
  Status lan_backfill_hello(const std::string& peer);
  Status on_peer(const ServerMsg::Peer& peer);

  // session_boot.cpp: the initial sync (boot_flow.h, boot_serve.h)
  Status boot_request();
  template <class Job>
  void start_boot_job(Job job);
  void start_import(OwnedFile received);
  Status on_boot_msg(const std::string& from, boot::BootMsg msg);
  Status start_after_import();
  Result<std::optional<SessionEnd>> on_boot_job(BootJobResult& result);
  void arm_boot_timer();
  Status on_boot_timer();

  // session_server.cpp: what the server sends
  Status on_roster(const ServerMsg::Roster& msg);
  void on_err(const ServerMsg::Err& err);
  void on_pair_done();
  PairPort pair_port();
  void rearm_pair();
  Status on_server(ServerMsg msg);

  // session_control.cpp: local ops, the tick and the requests of a connected session
  Status local_ops();
  Status tick();
  SessionFlows flows() const;
  Result<bool> on_request(Control& control);
  void on_deadline(uint64_t id);
  void end_flows();

  // session_loop.cpp: the connected loop
  void start_reader();
  asio::awaitable<SessionResult> connected(AuthedSocket authed,
                                           std::optional<SteadyTime>& authed_at);
  asio::awaitable<SessionResult> wait_for_import(SessionResult result);
  asio::awaitable<SessionResult> loop();

  // session_connect.cpp: the connect phase
  asio::awaitable<SessionResult> run(std::optional<SteadyTime>& authed_at);

  // The initial sync's memory of failed imports, kept by the run loop.
  BootMemory& boot_memory;
  BootFlow boot{t.boot_dir, t.timing.boot_watchdog, t.free_space, boot_memory, {}, {}, {}, {}, false, false};
  BootServe serve{};
  // Set while an import runs on the blocking pool.
  std::shared_ptr<ImportCancel> import_cancel{};
  // The armed initial-sync timer and its instant.
  uint64_t boot_timer = 0;
  std::optional<SteadyTime> boot_timer_at{};
  // Steps that need the database, held back while an import runs.
  std::optional<ServerMsg::Roster> deferred_roster{};
  bool deferred_oplog = false;
  bool deferred_ops_changed = false;
  // Set when an imported snapshot needs the application restarted.
  std::optional<std::string> restart_text{};
  // The Challenge's nonce, which a DeviceAdmin signs.
  std::vector<uint8_t> nonce{};
  // Whether the stored LAN advertisements were reconciled and readable
  // before the session: it advertises and absorbs only then.
  bool lan_on = false;
  roster::RosterSched roster{t.timing.roster_fetch_ttl(), t.timing.roster_waiter};
  std::optional<roster::AdminFlow> admin{};
  // Set once an administration deadline fired: a later Err is shown.
  bool late_err_to_status = false;
  // The text of a pairing's error that came outside a pairing and went to
  // the status; a later pairing that succeeds clears it there.
  std::optional<std::string> stale_pairing_error{};
  // The one pairing this session runs as the opening device, and the
  // deadline armed for it.
  std::optional<PairFlow> pair{};
  uint64_t pair_timer = 0;
  SteadyTime pair_armed{};
  // The deadlines armed for `admin` and for the roster's waiter.
  uint64_t admin_timer = 0;
  uint64_t waiter_timer = 0;
  // The run loop's LAN side; set right after the session is made.
  LanSide* lan = nullptr;
};

}  // namespace quorvel::sync::transport::run_loop
