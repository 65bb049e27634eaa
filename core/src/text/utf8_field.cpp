/*
 * Turns a failed UTF-8 check into a refusal naming the field; the optional form lets an absent
 * value pass and hands a present one to the plain check.
 */
#include "text/utf8_field.h"

#include <fmt/format.h>

#include "text/unicode.h"

namespace quorvel::text {

std::string not_utf8_message(std::string_view field) {
  return fmt::format("{} 不是合法的 UTF-8 文本,拒绝写入", field);
}

Status ensure_utf8(std::string_view field, std::string_view value) {
  if (is_valid_utf8(value)) return {};
  return fail(not_utf8_message(field));
}

Status ensure_optional_utf8(std::string_view field, std::optional<std::string_view> value) {
  if (!value) return {};
  return ensure_utf8(field, *value);
}

}  // namespace quorvel::text
