#include "test_mode.h"

#include <cstdlib>
#include <string_view>

#include "text/unicode.h"

namespace quorvel::app_lib {

std::optional<std::filesystem::path> test_db_path() {
  const char* value = std::getenv(TEST_DB_ENV);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (text.empty() || !text::is_valid_utf8(text)) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

}  // namespace quorvel::app_lib
