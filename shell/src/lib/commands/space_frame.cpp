/*
 * Resolves a space id to its running space through the supervisor, and compares a capture's space
 * with the foreground one.
 */
#include "commands/space_frame.h"

namespace quorvel::app_lib {

Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> find_space(App& app,
                                                                     std::string_view space_id) {
  QV_ASSIGN(ManagedState * state, managed(app, "space command", "spaces"));
  return state->spaces->supervisor->get(space_id);
}

Status check_foreground(App& app, std::string_view space_id) {
  QV_ASSIGN(ManagedState * state, managed(app, "capture", "fg"));
  // An exact id comparison; on a mismatch the user is asked to confirm and save again.
  if (state->foreground.get() != space_id) return fail("目标空间已经变化,请确认后重新保存");
  return {};
}

}  // namespace quorvel::app_lib
