// The fields a set_field op may name, per entity: their shape rules (used by
// the op shape check) and the conversion of a validated JSON value into the
// SQL value the applier writes. A field outside an entity's vocabulary is
// Unknown (a newer version's op waits); a field that may never be set, or a
// value of the wrong form, is Rejected. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/sqlite.h"
#include "replay/op_result.h"

namespace quorvel::replay {

using SqlValue = std::variant<db::Null, int64_t, std::string>;

OpStatus validate_item_field_shape(std::string_view field, const nlohmann::json& value);
OpStatus validate_topic_field_shape(std::string_view field, const nlohmann::json& value);
OpStatus validate_space_field_shape(std::string_view field, const nlohmann::json& value);
OpStatus validate_device_field_shape(std::string_view field, const nlohmann::json& value);
OpStatus validate_board_column_field_shape(std::string_view field, const nlohmann::json& value);

// item: stage, content, done_at, due_on, position, sealed_at, archived_at, priority.
Result<SqlValue> item_field_value(std::string_view field, const nlohmann::json& value);
// topic: kind, color, title, position, updated_at.
Result<SqlValue> topic_field_value(std::string_view field, const nlohmann::json& value);
// board column: title, position (the create's title and position too).
Result<SqlValue> board_column_field_value(std::string_view field, const nlohmann::json& value);

}  // namespace quorvel::replay
