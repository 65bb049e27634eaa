// DeviceAction: what a device administration request does to the target
// device. Travels as its name in client and server messages, as the byte
// wire_byte() in the signed device-admin payload, and arrives from the pages
// as a JSON command argument. The order and the names are on the wire:
// never renumber, never rename.
//
// Plain value and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::sync_proto {

enum class DeviceAction : uint8_t {
  Remove = 0,
  GrantAdmin = 1,
  RevokeAdmin = 2,
};

// "Remove", "GrantAdmin" or "RevokeAdmin".
std::string_view device_action_name(DeviceAction action);
// The exact, case-sensitive name; nothing for any other text.
std::optional<DeviceAction> device_action_from_name(std::string_view name);
// The action's byte in the signed device-admin payload: its position plus
// one, so that no action signs as a zero byte.
uint8_t device_action_wire_byte(DeviceAction action);

// Why a JSON value is not a device action: a phrase the command layer puts
// into its invalid-argument error (for an unknown name it lists the three).
struct DeviceActionRefusal {
  std::string reason;
};

// The JSON string of a name, or an object whose only key is a name and
// whose value is null ({"Remove": null}); anything else is refused.
std::variant<DeviceAction, DeviceActionRefusal> device_action_from_json(const nlohmann::json& value);

}  // namespace quorvel::sync_proto
