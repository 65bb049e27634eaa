/*
 * Converts a DeviceAction to and from its name, its signing byte and the JSON form that a command
 * passes in. One name table, indexed by the enumerator's value, serves both directions of the name
 * conversion. The JSON reader takes the name out of either accepted shape, sends it through the
 * same lookup and builds a refusal text when that finds nothing.
 */
#include "sync_proto/device_action.h"

#include <array>

namespace quorvel::sync_proto {

namespace {

// Position i holds the name of the enumerator whose value is i, so reordering either side alone
// would change both the names written and the actions read.
constexpr std::array<std::string_view, 3> kNames = {"Remove", "GrantAdmin", "RevokeAdmin"};
constexpr std::string_view kExpected = "one of `Remove`, `GrantAdmin`, `RevokeAdmin`";

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

DeviceActionRefusal unknown_name(std::string_view name) {
  return {"unknown variant `" + std::string(name) + "`, expected " + std::string(kExpected)};
}

}  // namespace

std::string_view device_action_name(DeviceAction action) {
  // at() throws std::out_of_range for a value cast from outside the enumeration, where plain
  // indexing would read past the table.
  return kNames.at(static_cast<size_t>(action));
}

std::optional<DeviceAction> device_action_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<DeviceAction>(i);
  }
  return std::nullopt;
}

uint8_t device_action_wire_byte(DeviceAction action) {
  // Remove gives 1, GrantAdmin 2, RevokeAdmin 3. The sum is computed as int, hence the outer cast
  // back to one byte.
  return static_cast<uint8_t>(static_cast<uint8_t>(action) + 1);
}

std::variant<DeviceAction, DeviceActionRefusal> device_action_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto action = device_action_from_name(name)) return *action;
    return unknown_name(name);
  }
  // The object form is how a value without data looks when written as an
  // externally tagged variant; only the exact shape {"Name": null} counts.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    const std::string& name = value.begin().key();
    if (auto action = device_action_from_name(name)) return *action;
    return unknown_name(name);
  }
  // The number 5, for example, gives "invalid type: integer `5`, expected one of …"; {"Remove": 1}
  // also ends here, as a "map".
  return DeviceActionRefusal{"invalid type: " + describe(value) + ", expected " + std::string(kExpected)};
}

}  // namespace quorvel::sync_proto
