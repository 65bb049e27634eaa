/*
 * Checks nullable name-like values against a shared routine that takes its byte limit and messages
 * from a constant NameRules. The public functions differ in those rules, and the topic kind adds a
 * scan for control characters once the shared routine has passed.
 */
#include "replay/value_checks.h"

#include <fmt/format.h>

#include "oplog/canonical_json.h"
#include "text/debug_form.h"
#include "text/unicode.h"

namespace quorvel::replay {
namespace {

// The messages of one kind of name-like value; each holds one "{}".
struct NameRules {
  // Counts UTF-8 bytes, not characters: a limit of 100 leaves room for 33 Chinese characters of
  // three bytes each.
  size_t max_bytes;
  const char* padded;      // white space at either end; the value in debug form
  const char* empty;       // no placeholder
  const char* too_long;    // byte length, then the limit
  // The messages are passed through fmt::runtime, so their placeholders are not checked at compile
  // time; one with more "{}" than arguments throws when it is used.
  const char* wrong_type;  // the value as compact JSON
};

Status check_name_like(const nlohmann::json& value, const NameRules& rules) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return fail(fmt::format(fmt::runtime(rules.wrong_type), oplog::canonical_json(value)));
  }
  const auto& s = value.get_ref<const std::string&>();
  // Trimming can only shorten the text, so equal sizes mean nothing was cut. As this precedes the
  // empty test, "  " is reported as padded and just "" as empty.
  if (text::trim(s).size() != s.size()) {
    return fail(fmt::format(fmt::runtime(rules.padded), text::debug_str(s)));
  }
  if (s.empty()) return fail(rules.empty);
  if (s.size() > rules.max_bytes) {
    return fail(fmt::format(fmt::runtime(rules.too_long), s.size(), rules.max_bytes));
  }
  return {};
}

// Works on decoded code points because continuation bytes overlap the range 0x7F to 0x9F: U+4E00
// is E4 B8 80, and a byte-wise test would refuse it for its 0x80. decode_utf8 moves `pos` on, and
// a position that yields no code point is skipped.
bool has_control_character(const std::string& s) {
  size_t pos = 0;
  while (pos < s.size()) {
    auto c = text::decode_utf8(s, pos);
    if (c && (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F))) return true;
  }
  return false;
}

}  // namespace

Status validate_device_alias_value(const nlohmann::json& value) {
  static const NameRules rules{DEVICE_ALIAS_MAX_BYTES, "device alias 带首尾空白(非规范):{}",
                               "device alias 不得为空串(清名用 null)",
                               "device alias 超长({} 字节 > 上限 {})",
                               "device alias 期待字符串或 null:{}"};
  return check_name_like(value, rules);
}

Status validate_space_name_value(const nlohmann::json& value) {
  static const NameRules rules{SPACE_NAME_MAX_BYTES, "space name 带首尾空白(非规范):{}",
                               "space name 不得为空串(清名用 null)",
                               "space name 超长({} 字节 > 上限 {})",
                               "space name 期待字符串或 null:{}"};
  return check_name_like(value, rules);
}

Status validate_topic_kind_value(const nlohmann::json& value) {
  static const NameRules rules{TOPIC_KIND_MAX_BYTES, "topic kind 带首尾空白(非规范):{}",
                               "topic kind 不得为空串(清类型用 null)",
                               "topic kind 超长({} 字节 > 上限 {})",
                               "topic kind 期待字符串或 null,收到:{}"};
  QV_TRY(check_name_like(value, rules));
  // Null has passed the shared check as "no kind", and get_ref would throw on it.
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (has_control_character(s)) {
      return fail(fmt::format("topic kind 不得含控制字符(含 NUL):{}", text::debug_str(s)));
    }
  }
  return {};
}

}  // namespace quorvel::replay
