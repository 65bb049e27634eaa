/*
 * Wraps one space's connection and clock in shared handles, each with its own mutex, and lets
 * callers reach them only through held locks or copied values. Commands work through write_locks()
 * or read_lock(), while the status and restart texts come back as copies, so no lock outlives
 * those calls. The task handle goes in through set_task() and leaves through take_task().
 */
#include "sync/supervisor/active_runtime.h"

#include <utility>

namespace quorvel::sync::supervisor {

ActiveRuntime::ActiveRuntime(std::string id_, std::filesystem::path db_path_, db::Connection conn,
                             clock::Clock clock_, transport::ControlSender control_, uint64_t ticket_,
                             std::optional<std::string> veto)
    : id(std::move(id_)),
      db_path(std::move(db_path_)),
      db(std::make_shared<spaces::Locked<db::Connection>>(std::move(conn))),
      clock(std::make_shared<spaces::Locked<clock::Clock>>(std::move(clock_))),
      status(transport::make_shared_status()),
      control(std::move(control_)),
      shutdown(std::make_shared<transport::ShutdownWatch>()),
      restart(std::make_shared<spaces::Locked<std::optional<std::string>>>(std::nullopt)),
      ops(std::make_shared<OpTracker>()),
      gate_flag(std::make_shared<transport::EngineFlag>()),
      caps(std::make_shared<engine::PeerCaps>()),
      ticket(ticket_),
      veto_(std::move(veto)) {}

WriteLocks ActiveRuntime::write_locks() const {
  std::unique_lock db_guard(db->mutex);
  std::unique_lock clock_guard(clock->mutex);
  // The guards move into the result, so both mutexes stay locked after the return. Members are
  // destroyed in reverse order, so the guards unlock before the handles that keep the mutexes
  // alive are released.
  return WriteLocks{db, clock, std::move(db_guard), std::move(clock_guard), db->value, clock->value};
}

ReadLock ActiveRuntime::read_lock() const {
  std::unique_lock db_guard(db->mutex);
  return ReadLock{db, std::move(db_guard), db->value};
}

transport::SyncStatus ActiveRuntime::status_copy() const {
  std::lock_guard lock(status->mutex);
  return status->value;
}

std::optional<std::string> ActiveRuntime::restart_required() const {
  std::lock_guard lock(restart->mutex);
  return restart->value;
}

std::optional<std::string> ActiveRuntime::veto() const { return veto_; }

void ActiveRuntime::set_task(RuntimeTask task) {
  std::lock_guard lock(task_.mutex);
  task_.value = std::move(task);
}

std::optional<RuntimeTask> ActiveRuntime::take_task() {
  std::lock_guard lock(task_.mutex);
  // Moving alone would leave the optional engaged with an emptied handle; the exchange makes a
  // second call return nothing.
  return std::exchange(task_.value, std::nullopt);
}

}  // namespace quorvel::sync::supervisor
