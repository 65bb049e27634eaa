/*
 * Builds the App and hands a command the set-up's state, or a refusal naming the command and the
 * field it lacks.
 */
#include "app.h"

#include <fmt/format.h>

#include "setup/managed_state.h"

namespace quorvel::app_lib {

App::App(ShellPort port, Runtime& rt) : shell(std::move(port)), runtime(rt) {}
// Defaulted here because destroying `state` needs ManagedState to be complete.
App::~App() = default;

Result<ManagedState*> managed(App& app, std::string_view command, std::string_view field) {
  if (!app.state) {
    return fail(fmt::format("command `{}` needs `{}`, which the start-up has not put in place yet",
                            command, field));
  }
  return app.state.get();
}

}  // namespace quorvel::app_lib
