#include "sync/supervisor/reservation.h"

#include <utility>

#include <fmt/format.h>

#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/config.h"
#include "sync/transport/oplog_hook.h"
#include "sync/transport/set_status.h"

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

Result<std::shared_ptr<ActiveRuntime>> SpaceSupervisor::commit(Reservation& reservation, ActivateSpec spec,
                                                               db::Connection conn, clock::Clock clock) {
  if (spec.id != reservation.id()) {
    return fail(fmt::format("commit 的 spec.id={} 与预留 id={} 不符(编排 bug)", spec.id, reservation.id()));
  }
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

  auto runtime = std::make_shared<ActiveRuntime>(spec.id, spec.db_path, std::move(conn), std::move(clock),
                                                 reservation.ticket(), spec.veto);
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
    } else {
      // Seam for the runtime work: here the runtime task starts on rt_, given
      // a Transport of the boot directory, the LanHost (space id, lan_, the
      // ticket; only with a LAN admission), the shared connection, clock and
      // status, `events`, the Control receiver, `oplog_notice`, the shutdown
      // flag, a fresh boot-commit slot, the restart slot, gate_flag, caps,
      // spec.engine_flag and spec.serves_snapshots; its handle goes into the
      // runtime. Until then a space is what the run loop makes of a space
      // without account at once: the idle "off" record.
      transport::set_status(runtime->status, events, [](transport::SyncStatus& status) {
        status = transport::SyncStatus{};
        status.state = "off";
      });
    }
  }
  slot->second = Active{runtime};
  return runtime;
}

}  // namespace quorvel::sync::supervisor
