/*
 * Accepts a text of up to and including CONTENT_MAX_BYTES bytes; a longer one fails, never being
 * cut.
 */
#include "repo/content_limit.h"

#include <fmt/format.h>

namespace quorvel::repo {

Status ensure_content_fits(std::string_view content) {
  if (content.size() <= CONTENT_MAX_BYTES) return {};
  return fail(fmt::format("内容太长({} 字节,上限 {} 字节、约 6 万字)——超长文本请拆条或存文件",
                          content.size(), CONTENT_MAX_BYTES));
}

}  // namespace quorvel::repo
