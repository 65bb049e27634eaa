// Points at which tests stop a process on purpose, to show that a kill at
// any moment of making or importing a snapshot leaves the space whole.
// Production never installs a hook. Not thread-safe: tests install one in
// a child process before the call.
#pragma once

#include <sqlite3.h>

#include <string_view>

namespace quorvel::sync::boot {

// Called with the step's name and the connection the step works on:
// "snapshot copying" (the read-only source, before VACUUM INTO), "import
// attached", "import copying" (before the first table copy), "import
// audited" (after the post-copy audits), "import committing" (just before
// COMMIT).
using StepHookForTests = void (*)(std::string_view step, sqlite3* conn);

void set_step_hook_for_tests(StepHookForTests hook);
void run_step_hook_for_tests(std::string_view step, sqlite3* conn);

}  // namespace quorvel::sync::boot
