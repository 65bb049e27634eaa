// Readers of one key of an op's payload object. A missing key and a payload
// that is not an object read alike, as absent. Every failure is Rejected
// with the sentence naming the key and what it held ({found}: the value as
// compact JSON, or "(缺失)" for an absent key). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "replay/op_result.h"

namespace quorvel::replay {

// The value under `key`, or nullptr when absent.
const nlohmann::json* payload_entry(const nlohmann::json& payload, std::string_view key);

// "(缺失)" for nullptr, else the value as compact JSON.
std::string found_text(const nlohmann::json* entry);

// An integer number within the signed 64-bit range (not 2.0, not 1e3).
std::optional<int64_t> as_int64(const nlohmann::json& value);

OpResult<std::string> str_field(const nlohmann::json& payload, std::string_view key);
OpResult<int64_t> int_field(const nlohmann::json& payload, std::string_view key);
OpResult<std::optional<std::string>> opt_str_field(const nlohmann::json& payload,
                                                   std::string_view key);
// Always the key "priority".
OpResult<std::optional<int64_t>> opt_int_field(const nlohmann::json& payload);
// The value under "value": may be null, must be present ("payload 缺 value 键").
OpResult<nlohmann::json> field_value(const nlohmann::json& payload);

}  // namespace quorvel::replay
