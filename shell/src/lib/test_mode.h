// Test mode: the application runs on one given database instead of the
// user's data directory. It is on while the environment variable VD_DB_PATH
// is set to a non-empty, valid UTF-8 value, which is then the path of the
// main database. Read from the environment at every use and never cached,
// so a test can switch it between two start-ups in one process.
//
// In test mode only, QUORVEL_TEST_ROOT_PEM may name a PEM file of
// certificates that the server connections trust beside the built-in roots
// (a test relay's own root); outside test mode it is ignored.
//
// Safe from any thread as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::app_lib {

inline constexpr const char* TEST_DB_ENV = "VD_DB_PATH";
inline constexpr const char* TEST_ROOT_ENV = "QUORVEL_TEST_ROOT_PEM";

// The test database path, or nullopt in normal mode.
std::optional<std::filesystem::path> test_db_path();

inline bool test_mode() { return test_db_path().has_value(); }

// The test roots: the text of the file QUORVEL_TEST_ROOT_PEM names, in test
// mode when it is set and not empty; else none. A file that cannot be read
// or holds no readable certificate is an error naming it, never a silent
// start without the root.
Result<std::vector<std::string>> test_roots_pem();

}  // namespace quorvel::app_lib
