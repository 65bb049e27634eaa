/*
 * Clears leftovers, reads the file, then passes its bytes through the UTF-8 test, parse and check
 * in that order, each step relying on the one before.
 */
#include "backup/automatic/load.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "backup/automatic/check.h"
#include "backup/automatic/parse.h"
#include "backup/file_io.h"
#include "text/unicode.h"

namespace quorvel::backup::automatic {
namespace {

// Temporary files of saves that never reached their rename.
void remove_leftovers(const std::filesystem::path& dir) {
  (void)io::visit_dir(dir, [&](std::string_view name) {
    if (text::is_valid_utf8(name) && name.starts_with(TEMP_PREFIX)) (void)io::remove_if_present(dir / name);
  });
}

}  // namespace

std::variant<AutoFile, AutoError> load(const std::filesystem::path& path) {
  if (std::filesystem::path dir = path.parent_path(); !dir.empty()) remove_leftovers(dir);

  io::FileRead read = io::read_file(path);
  // Only ENOENT may give defaults. If another read error did so too, a later save could replace an
  // existing ledger with an empty one.
  if (read.errnum == ENOENT) return AutoFile{};
  if (!read.ok()) {
    return AutoError{AutoError::Kind::Io, fmt::format("读自动备份设置失败:{}", io::read_failure_text(read))};
  }
  if (!text::is_valid_utf8(read.bytes)) {
    return AutoError{AutoError::Kind::Io, "读自动备份设置失败:内容不是合法的 UTF-8"};
  }

  Result<AutoFile> file = parse(read.bytes);
  if (!file) {
    return AutoError{AutoError::Kind::Unreadable,
                     fmt::format("JSON 不合法或有不认识的字段:{}", file.error().message)};
  }
  // parse accepts values that break the rules, such as every_minutes 0, so they are caught here.
  if (auto fault = check(*file)) return AutoError{AutoError::Kind::Invalid, *fault};
  return std::move(file).value();
}

}  // namespace quorvel::backup::automatic
