// The value rules of the op shape check: one function per kind of value an
// op carries. Each gives nothing when the value passes, else the refusal's
// complete sentence. The name rules (space name, device alias, topic kind)
// are in value_checks.h because local writers call them too. Pure.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quorvel::replay {

// A canonical time "YYYY-MM-DDTHH:MM:SS.sssZ"; `label` starts the sentence.
Status validate_iso_millis(std::string_view text, std::string_view label);
// A seed column id or a strict ULID; null refused.
Status validate_stage_value(const nlohmann::json& value);
// Null or a stage value.
Status validate_born_stage_value(const nlohmann::json& value);
// Null or a calendar day "YYYY-MM-DD".
Status validate_due_on_value(const nlohmann::json& value);
// Null or a letter followed by letters and digits (form only).
Status validate_position_shape(const nlohmann::json& value);
// Null or the integer 1, 2 or 3.
Status validate_priority_value(const nlohmann::json& value);
// Null or a canonical ULID.
Status validate_device_id_value(const nlohmann::json& value);
// A task seed column or a strict ULID; the two idea columns never.
Status validate_board_column_entity_id(std::string_view entity_id);

}  // namespace quorvel::replay
