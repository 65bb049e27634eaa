/*
 * Carries the sync commands to the runtime of one space. Most first get a writable runtime without
 * a veto; those that change its configuration or start pairing then take the lifecycle lock and
 * check for a needed restart. Configuration is written to the database first and the runtime is
 * told afterwards, so it finds the new values when it reads them. Requests to the runtime go
 * through its control queue with a time limit, while the status and the recovery code are read
 * directly.
 */
#include "commands/sync.h"

#include <boost/asio/this_coro.hpp>

#include "commands/space_frame.h"
#include "spaces/account_dial.h"
#include "spaces/account_free.h"
#include "sync/transport/pairing/account/create_account.h"
#include "sync/transport/pairing/account/pair_join.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/control_within.h"

namespace quorvel::app_lib::sync_cmd {

namespace asio = boost::asio;
using sync::supervisor::ActiveRuntime;

namespace {

// The refusal sync_pair_join gives for any space other than "main"; it points the user to joining
// as a separate space instead.
constexpr std::string_view kJoinMainOnlyText =
    "这个空间不走配对加入:想把别处的账户带到这台电脑,请用「空间」里的「加入空间」;本空间要多端同步请在「同步」里创建账户";

// The running space the command may send to, or why not: the registry's
// refusal or the runtime's veto.
Result<std::shared_ptr<ActiveRuntime>> writable_unvetoed(spaces::Spaces& registry, std::string_view space_id) {
  QV_ASSIGN(auto runtime, registry.get_writable(space_id));
  // Asked after the registry's own check, so when both would refuse, the registry's reason is the
  // one shown.
  if (auto veto = runtime->veto()) return fail(std::move(*veto));
  return runtime;
}

// Kept apart from writable_unvetoed because it must be asked after the lifecycle lock is held: the
// need for a restart can arise while a command waits for that lock.
Status restart_check(const ActiveRuntime& runtime) {
  if (auto reason = runtime.restart_required()) return fail(std::string(RESTART_REFUSAL_PREFIX) + *reason);
  return {};
}

// The address is stored, but the runtime did not make room for the notice
// in time: its run loop reads the configuration again before it connects.
constexpr std::string_view kServerStoredLateText =
    "服务器地址已保存,但同步任务暂未响应:它下次连接服务器时使用新地址";

}  // namespace

CommandResult sync_status(App& app, const std::string& space_id) {
  // Needs only a running space: one that is vetoed or waiting for a restart still reports its
  // status.
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  return sync::transport::to_json(runtime->status_copy());
}

asio::awaitable<CommandResult> sync_create_account(App& app, const std::string& space_id,
                                                   const std::string& server_url) {
  Result<ManagedState*> state = managed(app, "sync_create_account", "spaces");
  if (!state) co_return state.error();
  spaces::Spaces& registry = *(*state)->spaces;
  Result<std::shared_ptr<ActiveRuntime>> runtime = writable_unvetoed(registry, space_id);
  if (!runtime) co_return runtime.error();
  auto lifecycle = co_await registry.lock_lifecycle();
  // Lives until the coroutine returns, so the transition spans both the account creation and the
  // notice to the runtime.
  auto transition = registry.supervisor->begin_config_transition();
  if (Status ready = restart_check(**runtime); !ready.ok()) co_return ready.error();
  // Nothing in this function triggers the watch; it fills the parameter, and the call ends by its
  // own result.
  sync::transport::ShutdownWatch never;
  // Works on the space's own database handle and returns the recovery code, which is kept until
  // the runtime has been told.
  Result<std::string> recovery = co_await sync::transport::account::create_account_as(
      spaces::account_dial(co_await asio::this_coro::executor, registry), (*runtime)->db,
      server_url, never);
  if (!recovery) co_return recovery.error();
  // Comes after the account is stored, because the notice only says that something changed and
  // carries no values.
  Status told =
      co_await sync::transport::tell_config_changed((*runtime)->control, registry.time, registry.timing.control_reply);
  if (!told.ok()) co_return told.error();
  co_return Json(*recovery);
}

asio::awaitable<CommandResult> sync_pair_start(App& app, const std::string& space_id) {
  Result<ManagedState*> state = managed(app, "sync_pair_start", "spaces");
  if (!state) co_return state.error();
  spaces::Spaces& registry = *(*state)->spaces;
  Result<std::shared_ptr<ActiveRuntime>> runtime = writable_unvetoed(registry, space_id);
  if (!runtime) co_return runtime.error();
  // Held across the wait for the code, so that no other lifecycle
  // operation changes the space meanwhile.
  auto lifecycle = co_await registry.lock_lifecycle();
  // Checked under the lifecycle lock, before the runtime is asked for a code.
  if (Status ready = restart_check(**runtime); !ready.ok()) co_return ready.error();
  // The 30 s count from here, the wait for room in the queue included.
  Result<std::string> code =
      co_await sync::transport::ask_pair_code((*runtime)->control, registry.time, registry.timing.control_reply);
  if (!code) co_return code.error();
  co_return Json(*code);
}

asio::awaitable<CommandResult> sync_device_admin(App& app, const std::string& space_id, const std::string& device_id,
                                                 DeviceAction action) {
  Result<ManagedState*> state = managed(app, "sync_device_admin", "spaces");
  if (!state) co_return state.error();
  spaces::Spaces& registry = *(*state)->spaces;
  Result<std::shared_ptr<ActiveRuntime>> runtime = writable_unvetoed(registry, space_id);
  if (!runtime) co_return runtime.error();
  // The runtime checks the device id's form.
  Status done = co_await sync::transport::ask_device_admin((*runtime)->control, device_id, action, registry.time,
                                                           registry.timing.control_reply);
  if (!done.ok()) co_return done.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> sync_roster_refresh(App& app, const std::string& space_id) {
  Result<ManagedState*> state = managed(app, "sync_roster_refresh", "spaces");
  if (!state) co_return state.error();
  spaces::Spaces& registry = *(*state)->spaces;
  Result<std::shared_ptr<ActiveRuntime>> runtime = writable_unvetoed(registry, space_id);
  if (!runtime) co_return runtime.error();
  // Same path as sync_device_admin: a bounded request whose answer is only success or an error,
  // with the refreshed roster not part of it.
  Status done =
      co_await sync::transport::ask_roster_refresh((*runtime)->control, registry.time, registry.timing.control_reply);
  if (!done.ok()) co_return done.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> sync_pair_join(App& app, const std::string& space_id, const std::string& server_url,
                                              const std::string& code) {
  // Tested before anything is looked up or locked, so the other spaces get this text whatever
  // state they are in.
  if (space_id != "main") co_return fail(std::string(kJoinMainOnlyText));
  Result<ManagedState*> state = managed(app, "sync_pair_join", "spaces");
  if (!state) co_return state.error();
  spaces::Spaces& registry = *(*state)->spaces;
  Result<std::shared_ptr<ActiveRuntime>> runtime = writable_unvetoed(registry, "main");
  if (!runtime) co_return runtime.error();
  auto lifecycle = co_await registry.lock_lifecycle();
  auto transition = registry.supervisor->begin_config_transition();
  if (Status ready = restart_check(**runtime); !ready.ok()) co_return ready.error();
  sync::transport::ShutdownWatch never;
  // Lets the pairing code ask, once it has an account id, whether this desktop may use that
  // account for "main". The captured registry reference stays valid because pair_join is awaited
  // within this function.
  auto account_check = [&registry](const std::string& account_id) {
    return account_free_desktop(registry, std::string_view("main"), account_id);
  };
  Status joined = co_await sync::transport::account::pair_join(
      spaces::account_dial(co_await asio::this_coro::executor, registry), (*runtime)->db,
      server_url, code, account_check, never);
  if (!joined.ok()) co_return joined.error();
  // Reached only after a successful join, so a failed one never makes the runtime read its
  // configuration again.
  Status told =
      co_await sync::transport::tell_config_changed((*runtime)->control, registry.time, registry.timing.control_reply);
  if (!told.ok()) co_return told.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> sync_set_server(App& app, const std::string& space_id, const std::string& server_url) {
  Result<ManagedState*> state = managed(app, "sync_set_server", "spaces");
  if (!state) co_return state.error();
  spaces::Spaces& registry = *(*state)->spaces;
  Result<std::shared_ptr<ActiveRuntime>> runtime = writable_unvetoed(registry, space_id);
  if (!runtime) co_return runtime.error();
  auto lifecycle = co_await registry.lock_lifecycle();
  // An early answer that avoids waiting for the database when a restart is already known to be
  // needed.
  if (Status ready = restart_check(**runtime); !ready.ok()) co_return ready.error();
  {
    // The block must end before the next co_await: a std::mutex has to be unlocked by the thread
    // that locked it, and a coroutine may resume on another one. It also leaves the database free
    // while the notice waits.
    std::lock_guard lock((*runtime)->db->mutex);
    // The runtime may have asked for a restart while the lock was awaited.
    if (Status ready = restart_check(**runtime); !ready.ok()) co_return ready.error();
    // A refused address returns from inside the block, which releases the mutex and sends no
    // notice.
    if (Status stored = sync::transport::set_server((*runtime)->db->value, server_url); !stored.ok()) {
      co_return stored.error();
    }
  }
  // Bounded: a runtime that takes no requests must not keep the lifecycle
  // lock held.
  const sync::transport::ControlSend told = co_await sync::transport::send_control_by(
      (*runtime)->control, sync::transport::Control{sync::transport::Control::ConfigChanged{}}, registry.time,
      registry.time.now() + registry.timing.control_reply);
  // By this point the address is stored, so both failures below concern the notice alone and undo
  // nothing.
  if (told == sync::transport::ControlSend::Closed) co_return fail(std::string(sync::transport::kNoRuntimeText));
  if (told == sync::transport::ControlSend::Full) co_return fail(std::string(kServerStoredLateText));
  co_return Json(nullptr);
}

CommandResult sync_recovery_code(App& app, const std::string& space_id) {
  Result<ManagedState*> state = managed(app, "sync_recovery_code", "spaces");
  if (!state) return state.error();
  // Not get_writable: a space waiting for a restart still shows its code.
  QV_ASSIGN(auto runtime, (*state)->spaces->supervisor->get(space_id));
  // Declared after runtime, so it unlocks before the runtime reference that keeps the database
  // alive is dropped.
  std::lock_guard lock(runtime->db->mutex);
  QV_ASSIGN(std::string code, sync::transport::recovery_code(runtime->db->value));
  return Json(std::move(code));
}

}  // namespace quorvel::app_lib::sync_cmd
