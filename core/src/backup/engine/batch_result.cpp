/*
 * Turns the reason that stopped a batch into one sentence for the user: a fixed opening chosen by
 * kind, then the detail text.
 */
#include "backup/engine/batch_result.h"

#include <fmt/format.h>

namespace quorvel::backup::engine {

std::string BatchFatal::display_text() const {
  switch (kind) {
    case Kind::Staging: return fmt::format("备份暂存区有问题,整批停下:{}", text);
    case Kind::PlaintextUndeletable:
      return fmt::format("明文临时文件删不掉,整批停下(不再产生新的明文副本):{}", text);
    case Kind::TargetDir: return fmt::format("备份目录不可用,整批停下:{}", text);
  }
  return text;
}

}  // namespace quorvel::backup::engine
