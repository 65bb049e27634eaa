// The fixture of the image and comment command tests: the main space of a
// test-mode application holding three items with fixed ids, direct access to
// that space for seeding and probing (its whole database, its restart mark),
// and the check that a refused command answered its sentence and changed
// nothing.
//
// Used on the test's thread only, while no command runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell_fixture.h"
#include "support/test_space.h"
#include "sync/supervisor/active_runtime.h"

namespace quorvel::testing::item_extras {

// An idea in the inbox, a task in todo, and an idea that the tests leave
// without images or comments.
inline constexpr std::string_view kIdea = "01J9ZZ00000000000000000001";
inline constexpr std::string_view kTask = "01J9ZZ00000000000000000002";
inline constexpr std::string_view kBare = "01J9ZZ00000000000000000003";

class ItemExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs SQL on the main space under its database lock.
  void exec(const std::string& sql);

  // The command answers "error: {message}" and the space is as before.
  void expect_refused(std::string_view command, const app_lib::dispatch::Json& args,
                      const std::string& message);

  ShellApp app;
};

}  // namespace quorvel::testing::item_extras
