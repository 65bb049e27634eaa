#include "app_dirs.h"

#include <cstdlib>
#include <string_view>

#include "app_context.h"

namespace quorvel::app_lib {
namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the
// conventional default under the home directory applies.
Result<std::filesystem::path> base_dir(const char* variable, std::string_view home_relative) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return fail(std::string("HOME is not set to an absolute path, and neither is ") + variable);
  }
  return std::filesystem::path(home) / home_relative;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  QV_ASSIGN(std::filesystem::path base, base_dir("XDG_DATA_HOME", ".local/share"));
  return base / std::string(APP_IDENTIFIER);
}

Result<std::filesystem::path> app_config_dir() {
  QV_ASSIGN(std::filesystem::path base, base_dir("XDG_CONFIG_HOME", ".config"));
  return base / std::string(APP_IDENTIFIER);
}

}  // namespace quorvel::app_lib
