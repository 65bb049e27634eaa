/*
 * Puts open spaces into service and carries what their sync side reports to the windows.
 * activate_space makes an event queue, hands its sending end to the supervisor and its receiving
 * end to a thread of its own, which passes each event to forward_sync_event. The registry keeps
 * those threads and joins them when it is destroyed. The remaining functions read running or open
 * spaces, and a failure in a step they depend on is returned at once.
 */
#include "spaces/space_registry.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "sync/transport/common/event_queue.h"

namespace quorvel::app_lib::spaces {
namespace {

using sync::transport::SyncEvent;

// Merges several lambdas into one callable, so that std::visit picks the branch by the event's
// type. An event type without a branch fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Members are sorted by name because the unordered JSON type keeps them so.
void forward_sync_event(const ShellPort& shell, const std::string& space_id, const SyncEvent& event) {
  nlohmann::json payload{{"space", space_id}};
  auto to_notebook = [&](std::string_view name) {
    // Text that is not valid UTF-8 gets replacement characters here. A strict dump would throw,
    // and an exception leaving the forwarding thread would end the process.
    shell.send_event(NOTEBOOK_LABEL, name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  std::visit(Overloaded{
                 [&](const SyncEvent::Status& e) {
                   payload["status"] = sync::transport::to_sorted_json(e.status);
                   to_notebook("sync-status");
                 },
                 [&](const SyncEvent::Changed&) { to_notebook("sync-changed"); },
                 [&](const SyncEvent::NameChanged&) {
                   std::string text = payload.dump();
                   shell.send_event(CAPTURE_LABEL, "space-name-changed", text);
                   shell.send_event(NOTEBOOK_LABEL, "space-name-changed", text);
                 },
                 [&](const SyncEvent::Toast& e) {
                   payload["msg"] = e.msg;
                   to_notebook("sync-toast");
                 },
                 [&](const SyncEvent::Pair& e) {
                   payload["phase"] = e.phase;
                   payload["detail"] = e.detail;
                   to_notebook("sync-pair");
                 },
                 [&](const SyncEvent::Boot& e) {
                   payload["received"] = e.received;
                   payload["total"] = e.total;
                   to_notebook("sync-boot");
                 },
             },
             event.kind);
}

Spaces::~Spaces() {
  // Joining first would wait on queues whose senders are still alive. This drops only the
  // registry's own reference, so another holder of the supervisor would prolong the join.
  supervisor.reset();
  std::lock_guard lock(forwarders_mutex_);
  for (std::thread& forwarder : forwarders_) forwarder.join();
}

void Spaces::keep_forwarder(std::thread forwarder) {
  std::lock_guard lock(forwarders_mutex_);
  forwarders_.push_back(std::move(forwarder));
}

Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> Spaces::get_writable(
    std::string_view id) const {
  QV_ASSIGN(auto runtime, supervisor->get(id));
  if (auto reason = runtime->restart_required()) {
    return fail(std::string(RESTART_AFTER_BOOT_PREFIX) + *reason);
  }
  return runtime;
}

Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> activate_space(
    App& app, Spaces& spaces, const std::string& id, const std::filesystem::path& db_path,
    db::Connection conn, clock::Clock clock, std::optional<std::string> veto,
    std::optional<quorvel::spaces::NativeFileKey> file_key) {
  sync::transport::EventQueue queue = sync::transport::make_event_queue();
  sync::supervisor::ActivateSpec spec{
      .id = id,
      .db_path = db_path,
      .boot_dir = spaces.boot_dir,
      .file_key = file_key,
      .veto = std::move(veto),
      .events = std::move(queue.sender),
      .engine_flag = false,
      .serves_snapshots = true,
  };
  // A refused activation returns here, before any thread is started. The thread below copies the
  // shell and the id and owns the receiver, so it refers to nothing of this call.
  QV_ASSIGN(auto runtime, spaces.supervisor->activate(std::move(spec), std::move(conn), std::move(clock)));
  // The forwarding loop waits on the queue, so it gets a thread of its own
  // rather than holding a worker of the shared run time; it ends once the
  // runtime and every other sender are gone.
  spaces.keep_forwarder(std::thread([shell = app.shell, id, receiver = std::move(queue.receiver)]() mutable {
    while (std::optional<SyncEvent> event = receiver.next()) forward_sync_event(shell, id, *event);
  }));
  return runtime;
}

Result<bool> space_has_item(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT EXISTS(SELECT 1 FROM items)"));
  QV_ASSIGN(bool has_row, stmt.step());
  // SELECT EXISTS yields one row holding 0 or 1 even for an empty table, so a missing row is a
  // failure and not a "no".
  if (!has_row) return fail("SELECT EXISTS returned no row");
  return stmt.column_int64(0) != 0;
}

Result<std::vector<quorvel::spaces::SpaceIdentity>> live_identities(const Spaces& spaces) {
  std::vector<quorvel::spaces::SpaceIdentity> identities;
  for (const auto& runtime : spaces.supervisor->all()) {
    // Held until the end of this pass and released on an early return too, so the locks of two
    // spaces are not held together.
    auto locks = runtime->write_locks();
    QV_ASSIGN(auto identity,
              quorvel::spaces::read_identity(runtime->id, runtime->db_path, locks.conn, locks.clock));
    identities.push_back(std::move(identity));
  }
  return identities;
}

}  // namespace quorvel::app_lib::spaces
