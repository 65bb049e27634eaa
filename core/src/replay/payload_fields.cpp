/*
 * Looks up one key of a payload and checks its JSON type before handing out a typed value. The
 * typed readers go through payload_entry, whose nullptr covers both an absent key and a payload
 * that is no object, and they quote what they found in the refusal. The optional readers take
 * absence and JSON null as the same empty result, while the required ones refuse both.
 */
#include "replay/payload_fields.h"

#include <fmt/format.h>

#include "oplog/canonical_json.h"

namespace quorvel::replay {

// The pointer leads into the payload itself, so it holds only while that payload lives and the
// entry stays in place.
const nlohmann::json* payload_entry(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string found_text(const nlohmann::json* entry) {
  return entry == nullptr ? std::string("(缺失)") : oplog::canonical_json(*entry);
}

std::optional<int64_t> as_int64(const nlohmann::json& value) {
  // The JSON reader keeps a number written without fraction or exponent as
  // an integer type; everything else is a float, never an integer here.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  // The library reports unsigned numbers as integers too, so they are kept out of the branch above
  // and checked here before the cast: 9223372036854775807 passes, 9223372036854775808 gives
  // nothing instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

OpResult<std::string> str_field(const nlohmann::json& payload, std::string_view key) {
  const auto* entry = payload_entry(payload, key);
  if (entry == nullptr || !entry->is_string()) {
    return rejected(fmt::format("payload 的 {} 期待字符串,收到:{}", key, found_text(entry)));
  }
  return entry->get<std::string>();
}

OpResult<int64_t> int_field(const nlohmann::json& payload, std::string_view key) {
  const auto* entry = payload_entry(payload, key);
  if (entry != nullptr) {
    if (auto n = as_int64(*entry)) return *n;
  }
  return rejected(fmt::format("payload 的 {} 期待整数,收到:{}", key, found_text(entry)));
}

OpResult<std::optional<std::string>> opt_str_field(const nlohmann::json& payload,
                                                   std::string_view key) {
  const auto* entry = payload_entry(payload, key);
  if (entry == nullptr || entry->is_null()) return std::optional<std::string>{};
  if (!entry->is_string()) {
    return rejected(fmt::format("payload 的 {} 期待字符串或 null,收到:{}", key, found_text(entry)));
  }
  return std::optional<std::string>{entry->get<std::string>()};
}

OpResult<std::optional<int64_t>> opt_int_field(const nlohmann::json& payload) {
  constexpr std::string_view key = "priority";
  const auto* entry = payload_entry(payload, key);
  if (entry == nullptr || entry->is_null()) return std::optional<int64_t>{};
  if (auto n = as_int64(*entry)) return std::optional<int64_t>{*n};
  // A number that is no int64, such as 2.5, gets the sentence that asks for an integer alone; a
  // value of another type, such as "2", gets the one that also offers null.
  if (entry->is_number()) {
    return rejected(fmt::format("payload 的 {} 期待整数,收到:{}", key, oplog::canonical_json(*entry)));
  }
  return rejected(fmt::format("payload 的 {} 期待整数或 null,收到:{}", key, found_text(entry)));
}

OpResult<nlohmann::json> field_value(const nlohmann::json& payload) {
  const auto* entry = payload_entry(payload, "value");
  if (entry == nullptr) return rejected("payload 缺 value 键");
  // Returns a copy, in which a stored null stays a JSON null; its type is left for the caller to
  // check.
  return *entry;
}

}  // namespace quorvel::replay
