#include "sync/supervisor/reservation.h"

#include <utility>

#include <fmt/format.h>

#include "spaces/native_file_key.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/oplog_hook.h"
#include "sync/transport/common/set_status.h"

namespace quorvel::sync::supervisor {

Reservation::Reservation(Reservation&& other) noexcept
    : supervisor_(other.supervisor_),
      id_(std::move(other.id_)),
      ticket_(other.ticket_),
      armed_(std::exchange(other.armed_, false)) {}

Reservation::~Reservation() { release(); }

void Reservation::release() {
  if (!armed_) return;
  armed_ = false;
  supervisor_->release_reservation(id_, ticket_);
}

Result<std::shared_ptr<ActiveRuntime>> Reservation::commit(ActivateSpec spec, db::Connection conn,
                                                           clock::Clock clock) && {
  auto committed = supervisor_->commit(*this, std::move(spec), std::move(conn), std::move(clock));
  if (committed.ok()) {
    armed_ = false;
  } else {
    // Free the slot now, not whenever the caller lets go of this object.
    release();
  }
  return committed;
}

namespace {

// The connection must be open on the file the set-up checked: the vetoes
// were computed on that file, and the reset deletes what its name reaches.
Status check_catalogued_file(db::Connection& conn, const std::string& id, const spaces::NativeFileKey& expected) {
  const std::string refused =
      fmt::format("空间 {} 的库连接不是登记的那个库文件(文件在检查后被替换?)——此空间未激活,重启应用后重试", id);
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  if (file == nullptr || *file == '\0') return fail(refused);
  QV_ASSIGN(const spaces::NativeFileKey key, spaces::native_file_key(file));
  if (key != expected) return fail(refused);
  return {};
}

}  // namespace

Result<std::shared_ptr<ActiveRuntime>> SpaceSupervisor::commit(Reservation& reservation, ActivateSpec spec,
                                                               db::Connection conn, clock::Clock clock) {
  if (spec.id != reservation.id()) {
    return fail(fmt::format("commit 的 spec.id={} 与预留 id={} 不符(编排 bug)", spec.id, reservation.id()));
  }
  if (spec.file_key) QV_TRY(check_catalogued_file(conn, spec.id, *spec.file_key));
  QV_ASSIGN(const std::optional<std::string> account_id, transport::meta_get(conn, "account_id"));

  std::unique_lock lock(live_mutex_);
  auto slot = live_.find(reservation.id());
  const Starting* starting = slot != live_.end() ? std::get_if<Starting>(&slot->second) : nullptr;
  if (starting == nullptr || starting->ticket != reservation.ticket()) {
    return fail(fmt::format("空间 {} 的预留已不在(编排 bug:错传 spec.id?)", reservation.id()));
  }

  // The runtime holds a reference of its own to the notice; the connection
  // keeps this one as long as the hook is installed.
  auto oplog_notice = std::make_shared<transport::OpLogNotice>();
  transport::hook_oplog_writes(conn, oplog_notice);

  transport::ControlQueue control = transport::make_control_queue(rt_);
  auto runtime = std::make_shared<ActiveRuntime>(spec.id, spec.db_path, std::move(conn), std::move(clock),
                                                 std::move(control.sender), reservation.ticket(), spec.veto);
  {
    // Whoever gets the runtime's event sender keeps the event queue open;
    // the runtime task takes it, and a space without one closes the queue
    // once its first status is sent.
    transport::EventSender events = std::move(spec.events);
    if (spec.veto) {
      const bool configured = account_id.has_value();
      transport::set_status(runtime->status, events, [&](transport::SyncStatus& status) {
        status.configured = configured;
        status.state = "off";
        status.error = spec.veto;
      });
    } else if (runtimes_.body) {
      std::optional<transport::LanHost> lan_host;
      if (lan_) lan_host = transport::LanHost{spec.id, lan_, reservation.ticket()};
      transport::Transport transport{
          .db_path = spec.db_path,
          .boot_dir = spec.boot_dir,
          .lan = std::move(lan_host),
          .db = runtime->db,
          .clock = runtime->clock,
          .status = runtime->status,
          .events = std::move(events),
          .control = std::move(control.receiver),
          .oplog = oplog_notice,
          .shutdown = runtime->shutdown,
          .restart = runtime->restart,
          .gate_flag = runtime->gate_flag,
          .caps = runtime->caps,
          .engine_flag = spec.engine_flag,
          .serves_snapshots = spec.serves_snapshots,
          .time = runtimes_.time,
          .timing = runtimes_.timing,
          .blocking = runtimes_.blocking,
          .free_space = runtimes_.free_space,
          .extra_roots_pem = runtimes_.extra_roots_pem,
          .boot_commit = {},
      };
      runtime->set_task(RuntimeTask::start(rt_, runtimes_.body, std::move(transport)));
    } else {
      // No run loop given: a space is what the run loop makes of a space
      // without account at once, the idle "off" record.
      transport::set_status(runtime->status, events, [](transport::SyncStatus& status) {
        status = transport::SyncStatus{};
        status.state = "off";
      });
    }
    // Without a task nobody receives: requests find the queue closed.
    control.receiver.close();
  }
  slot->second = Active{runtime};
  return runtime;
}

}  // namespace quorvel::sync::supervisor
