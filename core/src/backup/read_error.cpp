/*
 * Turns a ReadError's kind into the sentence shown to the user, adding `detail` only for Io,
 * Format and NotAFile, whose text varies from case to case.
 */
#include "backup/read_error.h"

#include <fmt/format.h>

namespace quorvel::backup {

std::string ReadError::display_text() const {
  switch (kind) {
    case Kind::Missing: return "备份文件不在了";
    case Kind::Io: return fmt::format("读备份文件失败(可能只是一时读不到):{}", detail);
    case Kind::Format: return fmt::format("备份文件结构不对:{}", detail);
    case Kind::Auth: return "备份文件认证失败(被改过,或不是这把钥的)";
    case Kind::Mismatch: return "备份文件长度或校验和对不上";
    case Kind::WrongKey: return "这份备份不是当前备份码对应的";
    case Kind::NotAFile: return fmt::format("这不是一个普通文件,而是{}——它不可能是备份文件,没有去读它", detail);
  }
  // Reached only by a kind outside the enumerators.
  return {};
}

}  // namespace quorvel::backup
