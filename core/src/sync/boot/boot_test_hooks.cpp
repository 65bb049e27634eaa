/*
 * Keeps one function pointer for the whole process, null until a test sets it; without one,
 * running a step does nothing.
 */
#include "sync/boot/boot_test_hooks.h"

namespace quorvel::sync::boot {

namespace {

StepHookForTests& step_hook() {
  static StepHookForTests hook = nullptr;
  return hook;
}

}  // namespace

void set_step_hook_for_tests(StepHookForTests hook) { step_hook() = hook; }

void run_step_hook_for_tests(std::string_view step, sqlite3* conn) {
  if (step_hook() != nullptr) step_hook()(step, conn);
}

}  // namespace quorvel::sync::boot
