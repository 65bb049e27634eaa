// Reading the backup module's JSON files as records, strictly: one value and
// nothing after it, no key given twice, no key that the record does not
// define, numbers only as integers that fit. Every failure is a description
// of the fault for the caller to put into its own sentence ("JSON 不合法:…").
// Internal to the module. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quorvel::backup::json_read {

// Parses `text` as one JSON value followed by nothing but white space. A key
// given twice in one object is refused, except in the object that is the
// value of the top-level key `map_key` (when given): that object is a map,
// and a later entry replaces an earlier one.
Result<nlohmann::json> parse_strict(std::string_view text, std::string_view map_key = {});

// `where` names the record in the descriptions: "顶层" for the top object,
// or a path such as `ledger["main"][0]`.
Status expect_object(const nlohmann::json& value, std::string_view where);
Status expect_array(const nlohmann::json& value, std::string_view where);

// Refuses the first key of the object that is not in `known`.
Status only_known_keys(const nlohmann::json& object, std::initializer_list<std::string_view> known,
                       std::string_view where);

// The member, or nullptr when the object has no such key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member, or a failure naming the missing key.
Result<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key,
                                       std::string_view where);

// One value of a given type; `what` names it in the description.
Result<bool> as_bool(const nlohmann::json& value, std::string_view what);
Result<std::string> as_text(const nlohmann::json& value, std::string_view what);
// A text, or nothing for null.
Result<std::optional<std::string>> as_optional_text(const nlohmann::json& value,
                                                    std::string_view what);
// A non-negative integer not above `max` (no fraction, no exponent).
Result<std::uint64_t> as_unsigned(const nlohmann::json& value, std::uint64_t max,
                                  std::string_view what);

// `where` followed by `.key`, for naming a member.
std::string member_name(std::string_view where, std::string_view key);

}  // namespace quorvel::backup::json_read
