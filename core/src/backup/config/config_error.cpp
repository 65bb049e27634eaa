/*
 * Turns a settings error into the sentence shown to the user, using the leftover paths for
 * UnfinishedSave and the detail text for Invalid and Io.
 */
#include "backup/config/config_error.h"

#include <fmt/format.h>

#include "backup/file_io.h"

namespace quorvel::backup::config {

std::string display_text(const ConfigError& error) {
  switch (error.kind) {
    case ConfigError::Kind::NotSetUp:
      return "还没设置备份";
    case ConfigError::Kind::UnfinishedSave: {
      std::string paths;
      for (const std::filesystem::path& path : error.leftovers) {
        // The separator precedes each path but the first, so two leftovers read "a, b".
        if (!paths.empty()) paths += ", ";
        paths += io::display_text(path);
      }
      return fmt::format(
          "上次保存备份设置没写完({} 个半成品还在:{})——别删它们,也别重新设置(那会生成一把新钥、让已有备份再也打不开);先把配置目录恢复好",
          error.leftovers.size(), paths);
    }
    case ConfigError::Kind::Invalid:
      return fmt::format(
          "备份设置读不了({})。⛔ 别重新设置——那会生成一把新的备份钥,已有的备份文件将永远无法解开。先把这个文件修好或找回",
          error.detail);
    case ConfigError::Kind::Io:
      return fmt::format("读写备份设置失败:{}", error.detail);
  }
  // Reached only if kind holds a value outside the enum; without a default case, compilers can
  // warn about a kind left unhandled.
  return {};
}

}  // namespace quorvel::backup::config
