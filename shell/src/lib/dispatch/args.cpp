/*
 * Reads typed arguments out of a command's JSON object and words the errors for those that don't
 * fit. Each reader starts with a lookup by key, decides what a missing key or a null means for it,
 * and checks the JSON kind before converting. The error helpers all end in one that adds the key
 * and the command's name, so failures share one form. Readers change nothing and may be called in
 * any order, but the object and the command name must outlive the reader.
 */
#include "dispatch/args.h"

#include <variant>

#include <fmt/format.h>

namespace quorvel::app_lib::dispatch {

// Strings are printed through dump(), so they appear quoted and escaped: the text a"b reads as
// string "a\"b".
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// The command is named twice in the result. For key `id` of `rename_task` it reads: invalid args
// `id` for command `rename_task`: command rename_task missing required key id.
Error Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Error Args::wrong_kind(std::string_view key, const Json& value, std::string_view expected) const {
  return invalid(key, fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// Three outcomes: an error, nullptr for a missing key, or a pointer into the caller's object. A
// key that holds null gives a real pointer to a null value, so callers must test for nullptr
// before they look at the kind.
Result<const Json*> Args::lookup(std::string_view key) const {
  // Must come before find(), which simply finds nothing in a value that is not an object. Without
  // this check an optional argument would then read as none.
  if (!args_.is_object()) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the call carried "
                                    "no JSON argument object",
                                    command_, key));
  }
  auto found = args_.find(key);
  if (found == args_.end()) return nullptr;
  return &*found;
}

Result<std::string> Args::text(std::string_view key) const {
  QV_ASSIGN(const Json* value, lookup(key));
  if (value == nullptr) return missing(key);
  // A null counts as a wrong kind here, not as missing: the reason is "invalid type: null,
  // expected a string".
  if (!value->is_string()) return wrong_kind(key, *value, "a string");
  return value->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  QV_ASSIGN(const Json* value, lookup(key));
  // The nullptr test has to come first, as the second test dereferences the pointer.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_kind(key, *value, "a string");
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<int64_t>> Args::optional_int(std::string_view key) const {
  QV_ASSIGN(const Json* value, lookup(key));
  if (value == nullptr || value->is_null()) return std::optional<int64_t>();
  if (value->is_number_integer()) return std::optional<int64_t>(value->get<int64_t>());
  // Unsigned values above the signed range arrive as number_unsigned.
  return wrong_kind(key, *value, "i64");
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  QV_ASSIGN(const Json* value, lookup(key));
  if (value == nullptr) return missing(key);
  if (!value->is_array()) return wrong_kind(key, *value, "a sequence of strings");
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    // Reports the offending element and not the array: ["a", 5] fails with "invalid type: integer
    // `5`, expected a string". An empty array passes and gives an empty vector.
    if (!element.is_string()) return wrong_kind(key, element, "a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<bool> Args::boolean(std::string_view key) const {
  QV_ASSIGN(const Json* value, lookup(key));
  if (value == nullptr) return missing(key);
  // Nothing is coerced, so the number 1 and the string "true" are both refused.
  if (!value->is_boolean()) return wrong_kind(key, *value, "a boolean");
  return value->get<bool>();
}

Result<DeviceAction> Args::device_action(std::string_view key) const {
  static constexpr std::string_view kExpected = "one of `Remove`, `GrantAdmin`, `RevokeAdmin`";
  QV_ASSIGN(const Json* value, lookup(key));
  if (value == nullptr) return missing(key);
  // Values that are neither a string nor an object, null included, are refused here with the list
  // of accepted names. Strings and objects go on to the protocol's reader, whose own reason is
  // used if it refuses them.
  if (!value->is_string() && !value->is_object()) return wrong_kind(key, *value, kExpected);
  // The protocol's own reading: a name, or {"Name": null}.
  auto read = sync_proto::device_action_from_json(nlohmann::json::parse(value->dump()));
  if (const auto* action = std::get_if<DeviceAction>(&read)) return *action;
  return invalid(key, std::get<sync_proto::DeviceActionRefusal>(read).reason);
}

Result<std::optional<CommentCursor>> Args::optional_cursor(std::string_view key) const {
  static constexpr std::string_view kExpected = "a pair of strings (created_at, id)";
  QV_ASSIGN(const Json* value, lookup(key));
  if (value == nullptr || value->is_null()) return std::optional<CommentCursor>();
  // The size test must precede the element tests, since indexing a const array past its end is
  // undefined. ["a"] stops at the size test and is reported as a sequence.
  if (!value->is_array() || value->size() != 2 || !(*value)[0].is_string() ||
      !(*value)[1].is_string()) {
    return wrong_kind(key, *value, kExpected);
  }
  return std::optional<CommentCursor>(
      CommentCursor{(*value)[0].get<std::string>(), (*value)[1].get<std::string>()});
}

}  // namespace quorvel::app_lib::dispatch
