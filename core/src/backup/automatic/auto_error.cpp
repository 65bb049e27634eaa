/*
 * Turns an AutoError into the user's sentence, picking the text by kind and inserting the detail.
 */
#include "backup/automatic/auto_error.h"

#include <fmt/format.h>

namespace quorvel::backup::automatic {

std::string display_text(const AutoError& error) {
  switch (error.kind) {
    case AutoError::Kind::Unreadable:
      return fmt::format(
          "自动备份设置读不了({})——自动备份已停下。手动备份不受影响;这个文件里没有备份钥,确认无误后可以直接重置它",
          error.detail);
    case AutoError::Kind::Invalid:
      return fmt::format("自动备份设置里有不合法的值({})——自动备份已停下,一个文件都没产、也没删",
                         error.detail);
    case AutoError::Kind::Io:
      return fmt::format("读写自动备份设置失败:{}", error.detail);
  }
  // Reached only if kind holds a value outside the enumerators; the text is then empty.
  return {};
}

}  // namespace quorvel::backup::automatic
