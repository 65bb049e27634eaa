/*
 * Validates typed text and returns a trimmed copy of it as a title.
 */
#include "notes/topic_title.h"

#include "repo/content_limit.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::notes {

Result<std::string> checked_topic_title(std::string_view typed, std::string_view empty_message) {
  // Checked first so that trimming runs on well-formed UTF-8 only.
  QV_TRY(text::ensure_utf8("title", typed));
  std::string_view title = text::trim(typed);
  if (title.empty()) return fail(std::string(empty_message));
  QV_TRY(repo::ensure_content_fits(title));
  return std::string(title);
}

}  // namespace quorvel::notes
