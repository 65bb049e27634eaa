// The frame every command that works on one space runs in.
//
// Write frame: look the space up with the supervisor (its refusal text is
// the answer, unchanged), take the space's database lock then its clock
// lock, refuse while the space waits for an application restart, run the
// one core operation and pass its value or its error on unchanged. Read
// frame: the same lookup, the database lock alone, no restart check.
// Locks and the runtime reference are released on every path when the
// frame returns; a command never holds two spaces' locks.
//
// Called on whatever thread the command runs on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dispatch/command.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib {

inline constexpr std::string_view RESTART_REFUSAL_PREFIX =
    "此空间需要重启青札完成初始同步装配:";

// The running space, or the supervisor's refusal.
Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> find_space(App& app,
                                                                     std::string_view space_id);

// `op(db::Connection&, clock::Clock&)` returns a Result of the answer.
template <class Op>
dispatch::CommandResult in_write_frame(App& app, std::string_view space_id, Op&& op) {
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  auto locks = runtime->write_locks();
  if (auto reason = runtime->restart_required()) {
    return fail(std::string(RESTART_REFUSAL_PREFIX) + *reason);
  }
  return op(locks.conn, locks.clock);
}

// `op(db::Connection&)` returns a Result of the answer.
template <class Op>
dispatch::CommandResult in_read_frame(App& app, std::string_view space_id, Op&& op) {
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  auto lock = runtime->read_lock();
  return op(lock.conn);
}

// Refuses a capture prepared for another space than the foreground one.
Status check_foreground(App& app, std::string_view space_id);

}  // namespace quorvel::app_lib
