/*
 * Judges and converts the values of set_field ops through two sets of functions that share the
 * small helpers at the top. The validate functions walk a chain of field names and answer with an
 * OpStatus, so a refusal keeps its class; the value functions walk a similar chain but answer with
 * a plain Result, which carries only the refusal's message. The converters look at the JSON type
 * again before reading it, yet mostly leave finer rules, such as which stages exist, to the
 * validators, so validation has to come first. No state is kept between calls.
 */
#include "replay/field_rules.h"

#include <fmt/format.h>

#include "frindex/frindex.h"
#include "oplog/canonical_json.h"
#include "replay/payload_fields.h"
#include "replay/rfc3339.h"
#include "replay/value_checks.h"
#include "replay/value_rules.h"
#include "text/debug_form.h"

namespace quorvel::replay {
namespace {

std::string json_text(const nlohmann::json& value) { return oplog::canonical_json(value); }

// The value must already be known to be a string: get_ref throws on any other JSON type. The
// reference points into `value` and lives no longer than it does.
const std::string& text_of(const nlohmann::json& value) {
  return value.get_ref<const std::string&>();
}

OpError expect_string(std::string_view entity, std::string_view field,
                      const nlohmann::json& value) {
  return rejected(fmt::format("{} 字段 {} 期待字符串,收到:{}", entity, field, json_text(value)));
}

OpError expect_string_or_null(std::string_view entity, std::string_view field,
                              const nlohmann::json& value) {
  return rejected(
      fmt::format("{} 字段 {} 期待字符串或 null,收到:{}", entity, field, json_text(value)));
}

// Ends each chain of field names, so it is reached only when no name matched. The converters take
// just its message, and there the Unknown class is lost.
OpError unknown_field(std::string_view entity, std::string_view field) {
  return unknown_op(fmt::format("{} set_field 不认识的字段:{}", entity, field));
}

// done_at takes any valid RFC 3339 date-time: it is compared as an instant,
// never stored as a canonical key.
OpStatus check_done_at(const nlohmann::json& value) {
  if (!value.is_string()) {
    return rejected(
        fmt::format("done_at 期待 RFC3339 字符串(只增不清,不接受 null):{}", json_text(value)));
  }
  // Parsed for the verdict alone: the instant it yields is dropped, and the text is what
  // item_field_value later hands on, unchanged.
  auto parsed = parse_rfc3339_millis(text_of(value));
  if (!parsed.ok()) {
    return rejected(fmt::format("done_at 非合法 RFC3339 时间戳({}):{}",
                                text::debug_str(text_of(value)), parsed.error().message));
  }
  return {};
}

// An ordering key that is never cleared: topic and board column positions.
Result<std::string> ordering_key(std::string_view entity, const nlohmann::json& value) {
  // Null is tested before the type so that an attempt to clear the key gets its own message
  // instead of the general one about a wrong type.
  if (value.is_null())
    return fail(fmt::format("{} 字段 position 不接受 null(排序键永不清)", entity));
  if (!value.is_string()) {
    return fail(fmt::format("{} position 期待 frindex 键字符串,收到:{}", entity, json_text(value)));
  }
  QV_TRY(frindex::validate(text_of(value)));
  return text_of(value);
}

// Runs the full conversion and throws the key away, so the shape check and the board column
// conversion accept exactly the same keys. The plain error becomes Rejected here, because
// ordering_key itself knows no op classes.
OpStatus ordering_key_shape(std::string_view entity, const nlohmann::json& value) {
  auto key = ordering_key(entity, value);
  if (!key.ok()) return rejected(key.error().message);
  return {};
}

// Callers have to narrow the value to a string or null first; a number or an object would make
// text_of throw. An empty string stays text and does not become NULL.
Result<SqlValue> text_or_null(const nlohmann::json& value) {
  if (value.is_null()) return SqlValue{db::Null{}};
  return SqlValue{text_of(value)};
}

}  // namespace

// Rules that live in other headers answer with a plain status, which as_rejected turns into an op
// status. The remaining rules are written out here and pick their class themselves.
OpStatus validate_item_field_shape(std::string_view field, const nlohmann::json& value) {
  if (field == "stage") return as_rejected(validate_stage_value(value));
  if (field == "due_on") return as_rejected(validate_due_on_value(value));
  if (field == "done_at") return check_done_at(value);
  if (field == "content") {
    if (value.is_string()) return {};
    return expect_string("item", field, value);
  }
  if (field == "position") return as_rejected(validate_position_shape(value));
  if (field == "priority") return as_rejected(validate_priority_value(value));
  // Only the JSON type is judged: null passes, and the text is not parsed as done_at's is.
  if (field == "sealed_at" || field == "archived_at") {
    if (value.is_string() || value.is_null()) return {};
    return expect_string_or_null("item", field, value);
  }
  // Known names that may not be set are caught before the end of the chain. Without this branch
  // they would fall through to Unknown, and the op would wait for a newer version instead of being
  // refused.
  if (field == "created_at" || field == "born_stage" || field == "born_device") {
    return rejected(fmt::format("item 字段 {} 是出生/史实字段,协议禁 set_field", field));
  }
  return unknown_field("item", field);
}

// Of the rules written out here, only color lets null through; title and updated_at need a string,
// and position goes through the ordering key rule.
OpStatus validate_topic_field_shape(std::string_view field, const nlohmann::json& value) {
  if (field == "kind") return as_rejected(validate_topic_kind_value(value));
  if (field == "title" || field == "updated_at") {
    if (value.is_string()) return {};
    return expect_string("topic", field, value);
  }
  if (field == "color") {
    if (value.is_string() || value.is_null()) return {};
    return expect_string_or_null("topic", field, value);
  }
  if (field == "position") return ordering_key_shape("topic", value);
  if (field == "created_at") return rejected("topic 字段 created_at 是出生字段,协议禁 set_field");
  return unknown_field("topic", field);
}

OpStatus validate_space_field_shape(std::string_view field, const nlohmann::json& value) {
  if (field == "name") return as_rejected(validate_space_name_value(value));
  return unknown_field("space", field);
}

OpStatus validate_device_field_shape(std::string_view field, const nlohmann::json& value) {
  if (field == "alias") return as_rejected(validate_device_alias_value(value));
  return unknown_field("device", field);
}

// Kind is a settable field for a topic but a birth field here, so the two chains must not be
// merged by field name.
OpStatus validate_board_column_field_shape(std::string_view field, const nlohmann::json& value) {
  if (field == "title") {
    if (value.is_string()) return {};
    return expect_string("board_column", field, value);
  }
  if (field == "position") return ordering_key_shape("board_column", value);
  if (field == "kind" || field == "system" || field == "created_at" || field == "tombstoned_at") {
    return rejected(fmt::format("board_column 字段 {} 是出生/墓碑字段,协议禁 set_field", field));
  }
  return unknown_field("board_column", field);
}

// Grouped by the SQL value they give: text that may not be null, text or NULL, and the integer
// priority. A new item field needs a branch here as well as in validate_item_field_shape, or it
// passes the shape check and then fails at conversion.
Result<SqlValue> item_field_value(std::string_view field, const nlohmann::json& value) {
  if (field == "stage" || field == "content" || field == "done_at") {
    if (value.is_string()) return SqlValue{text_of(value)};
    return fail(expect_string("item", field, value).message);
  }
  if (field == "due_on" || field == "position" || field == "sealed_at" || field == "archived_at") {
    if (value.is_string() || value.is_null()) return text_or_null(value);
    return fail(expect_string_or_null("item", field, value).message);
  }
  if (field == "priority") {
    if (value.is_null()) return SqlValue{db::Null{}};
    // An integer is stored as int64_t, so priority 3 becomes the number 3 and not the text "3". A
    // number that as_int64 does not yield is refused below with a message of its own, never
    // rounded.
    if (auto n = as_int64(value)) return SqlValue{*n};
    if (value.is_number()) {
      return fail(fmt::format("item 字段 priority 期待整数,收到:{}", json_text(value)));
    }
    return fail(fmt::format("item 字段 priority 期待整数或 null,收到:{}", json_text(value)));
  }
  return fail(unknown_field("item", field).message);
}

Result<SqlValue> topic_field_value(std::string_view field, const nlohmann::json& value) {
  if (field == "kind" || field == "color") {
    if (value.is_string() || value.is_null()) return text_or_null(value);
    return fail(expect_string_or_null("topic", field, value).message);
  }
  // Position is taken as text without running the key rule again; ordering_key_shape has judged it
  // for set_field.
  if (field == "title" || field == "position" || field == "updated_at") {
    if (value.is_string()) return SqlValue{text_of(value)};
    return fail(expect_string("topic", field, value).message);
  }
  return fail(unknown_field("topic", field).message);
}

Result<SqlValue> board_column_field_value(std::string_view field, const nlohmann::json& value) {
  if (field == "title") {
    if (value.is_string()) return SqlValue{text_of(value)};
    return fail(expect_string("board_column", field, value).message);
  }
  // Unlike the topic's position, the key is validated once more during conversion, so a malformed
  // one fails here even if the caller skipped the shape check.
  if (field == "position") {
    QV_ASSIGN(auto key, ordering_key("board_column", value));
    return SqlValue{std::move(key)};
  }
  return fail(unknown_field("board_column", field).message);
}

}  // namespace quorvel::replay
