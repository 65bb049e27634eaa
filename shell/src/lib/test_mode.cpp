/*
 * Reads both test settings from the environment. test_roots_pem asks test_mode, and so
 * test_db_path, before it looks at its own variable, so the roots variable has no effect without a
 * usable database path.
 */
#include "test_mode.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "sync/transport/session/ws_client.h"
#include "text/unicode.h"

namespace quorvel::app_lib {

std::optional<std::filesystem::path> test_db_path() {
  const char* value = std::getenv(TEST_DB_ENV);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // An empty or badly encoded value counts as unset, which means normal mode.
  if (text.empty() || !text::is_valid_utf8(text)) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

Result<std::vector<std::string>> test_roots_pem() {
  if (!test_mode()) return std::vector<std::string>{};
  const char* value = std::getenv(TEST_ROOT_ENV);
  if (value == nullptr || *value == '\0') return std::vector<std::string>{};
  std::ifstream in(value, std::ios::binary);
  if (!in.is_open()) return fail(fmt::format("测试根证书文件 {} 无法读取", value));
  std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(fmt::format("测试根证书文件 {} 无法读取", value));
  if (!sync::transport::pem_has_certificate(pem)) {
    return fail(fmt::format("测试根证书文件 {} 中没有可读的 PEM 证书", value));
  }
  // The file stays one element however many certificates it holds.
  return std::vector<std::string>{std::move(pem)};
}

}  // namespace quorvel::app_lib
