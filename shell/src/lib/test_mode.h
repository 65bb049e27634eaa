// Test mode: the application runs on one given database instead of the
// user's data directory. It is on while the environment variable VD_DB_PATH
// is set to a non-empty, valid UTF-8 value, which is then the path of the
// main database. Read from the environment at every use and never cached,
// so a test can switch it between two start-ups in one process.
//
// Safe from any thread as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::app_lib {

inline constexpr const char* TEST_DB_ENV = "VD_DB_PATH";

// The test database path, or nullopt in normal mode.
std::optional<std::filesystem::path> test_db_path();

inline bool test_mode() { return test_db_path().has_value(); }

}  // namespace quorvel::app_lib
