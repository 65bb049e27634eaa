/*
 * Judges single JSON values and ids by their form and builds the refusal sentence, which shows the
 * value received. Most rules test for null first, then for the JSON type, and only then look at
 * the contents, because get_ref throws on a wrong type. Id questions are handed to the seed column
 * and ULID helpers, and times to the RFC 3339 parser and formatter, so no rule here looks up
 * whether a named column or device exists.
 */
#include "replay/value_rules.h"

#include <fmt/format.h>

#include "board/seed_columns.h"
#include "clock/ulid.h"
#include "oplog/canonical_json.h"
#include "replay/payload_fields.h"
#include "replay/rfc3339.h"
#include "repo/due_day.h"
#include "sync_proto/ids.h"
#include "text/debug_form.h"

namespace quorvel::replay {
namespace {

bool is_column_id(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return board::is_seed_column(s) || sync_proto::is_ulid(s);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

}  // namespace

Status validate_iso_millis(std::string_view text, std::string_view label) {
  // Parsing comes first so that a text that is no time gets the parser's reason. One that parses
  // must also survive the round trip: "2024-01-01T08:00:00.000+08:00" renders as
  // "2024-01-01T00:00:00.000Z" and is refused.
  auto parsed = parse_rfc3339_millis(text);
  if (!parsed.ok()) {
    return fail(fmt::format("{} 非合法 RFC3339 时间戳({}):{}", label, text::debug_str(text),
                            parsed.error().message));
  }
  // Every device must store the same bytes for the same instant, so only
  // the one rendering is accepted, not merely the same instant.
  if (format_utc_millis(*parsed) != text) {
    return fail(fmt::format("{} 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:{}",
                            label, text::debug_str(text)));
  }
  return {};
}

Status validate_stage_value(const nlohmann::json& value) {
  if (is_column_id(value)) return {};
  return fail(fmt::format("item stage 既不是内置列、也不是 26 位严格 ULID:{}",
                          oplog::canonical_json(value)));
}

Status validate_born_stage_value(const nlohmann::json& value) {
  // Null is let through here, whereas validate_stage_value refuses it because is_column_id is
  // false for any non-string.
  if (value.is_null() || is_column_id(value)) return {};
  return fail(fmt::format("item born_stage 期待列 id 或 null:{}", oplog::canonical_json(value)));
}

Status validate_due_on_value(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string() && repo::is_calendar_day(value.get_ref<const std::string&>())) return {};
  return fail(fmt::format("item due_on 期待规范日历日 YYYY-MM-DD 或 null:{}",
                          oplog::canonical_json(value)));
}

Status validate_position_shape(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return fail(fmt::format("item position 期待合法 frindex 键或 null(严格纪元):{}",
                            oplog::canonical_json(value)));
  }
  const auto& s = value.get_ref<const std::string&>();
  // The empty test guards front(), which is undefined on an empty string. "a0" passes, while "0a"
  // and "a-0" fail; whether the key is a valid position beyond this form is not decided here.
  bool ok = !s.empty() && is_ascii_letter(s.front());
  for (char c : s) ok = ok && is_ascii_alnum(c);
  if (ok) return {};
  return fail(fmt::format("item position 字符串不符 frindex 键形态(首字母 + 全字母数字):{}", s));
}

Status validate_priority_value(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_number()) {
    // 2.0 is a number with a fraction part, so no integer and refused.
    if (auto n = as_int64(value); n && *n >= 1 && *n <= 3) return {};
  }
  return fail(fmt::format("item priority 期待 1/2/3 或 null:{}", oplog::canonical_json(value)));
}

Status validate_device_id_value(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string() && clock::is_canonical_ulid(value.get_ref<const std::string&>())) return {};
  return fail(
      fmt::format("item born_device 期待 26 位规范 ULID 或 null:{}", oplog::canonical_json(value)));
}

Status validate_board_column_entity_id(std::string_view entity_id) {
  // Comes before the seed test so that a system column gets its own refusal and cannot pass as an
  // ordinary seed column.
  if (board::is_system_seed_column(entity_id)) {
    return fail(
        fmt::format("board_column {} 是系统列(灵感两列),永不接受任何 op(不变量 2)", entity_id));
  }
  if (board::is_seed_column(entity_id) || sync_proto::is_ulid(entity_id)) return {};
  return fail(fmt::format("board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 ULID:{}",
                          entity_id));
}

}  // namespace quorvel::replay
