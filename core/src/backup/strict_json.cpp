/*
 * Parses a JSON text and hands out its parts with checks, so that wrong input ends in an error
 * with a readable reason. The parser runs under a watch for repeated keys, which it would accept
 * by itself without complaint. A caller can then check the shape of a value with expect_object or
 * expect_array, refuse unknown keys, fetch members and convert them with the as_ functions. These
 * keep no state, and a value of the wrong type is reported through wrong_type.
 */
#include "backup/strict_json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "text/debug_form.h"

namespace quorvel::backup::json_read {
namespace {

using nlohmann::json;

// The parser's callback sees the events of the document in order; this
// keeps one frame per open object or array to find keys given twice.
class DuplicateKeyWatch {
 public:
  // Keeps a view of map_key, so the caller's text must outlive the watch. An empty one means that
  // no object is exempt from the duplicate check.
  explicit DuplicateKeyWatch(std::string_view map_key) : map_key_(map_key) {}

  void on_event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // The call to is_map_start comes before the push, so a size of 1 means that only the root
        // is open. With the map key "m", the inner object of {"m":{"a":1,"a":2}} is a map and its
        // repeated "a" passes; in {"m":[{"a":1,"a":2}]} the array's frame makes the size 2, and
        // the repeat is a fault.
        frames_.push_back({true, is_map_start(), {}, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({false, false, {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        on_key(parsed.get<std::string>());
        break;
      case json::parse_event_t::value:
        break;
    }
  }

  const std::optional<std::string>& fault() const { return fault_; }

 private:
  struct Frame {
    bool object;
    bool map;
    std::set<std::string> seen;
    std::string last_key;
  };

  bool is_map_start() const {
    return !map_key_.empty() && frames_.size() == 1 && frames_.front().object &&
           frames_.front().last_key == map_key_;
  }

  void on_key(std::string key) {
    if (frames_.empty() || !frames_.back().object) return;
    Frame& frame = frames_.back();
    // Only the first repeated key is kept as the fault.
    if (!frame.map && !frame.seen.insert(key).second && !fault_) {
      fault_ = fmt::format("字段 {} 出现了两次", text::debug_str(key));
    }
    frame.last_key = std::move(key);
  }

  std::string_view map_key_;
  std::vector<Frame> frames_;
  std::optional<std::string> fault_;
};

std::string_view type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "布尔值";
    case json::value_t::string: return "字符串";
    case json::value_t::array: return "数组";
    case json::value_t::object: return "对象";
    case json::value_t::number_float: return "小数";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "整数";
    default: return "别的值";
  }
}

// The name as the subject of a sentence: a blank between a Latin name and
// the Chinese words after it, none after a Chinese one.
std::string subject(std::string_view name) {
  std::string text(name);
  // The cast matters where char is signed: the bytes of a Chinese character would be negative
  // there and pass as below 0x80.
  if (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) text += ' ';
  return text;
}

Error wrong_type(std::string_view what, std::string_view wanted, const json& value) {
  return fail(fmt::format("{}应是{},却是{}", subject(what), wanted, type_name(value)));
}

}  // namespace

Result<json> parse_strict(std::string_view text, std::string_view map_key) {
  DuplicateKeyWatch watch(map_key);
  json::parser_callback_t callback = [&watch](int, json::parse_event_t event, json& parsed) {
    watch.on_event(event, parsed);
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& error) {
    return fail(error.what());
  }
  // Looked at only after a complete parse, so a text that is also malformed gets the parser's
  // message.
  if (watch.fault()) return fail(*watch.fault());
  return value;
}

Status expect_object(const json& value, std::string_view where) {
  if (value.is_object()) return {};
  return wrong_type(where, "对象", value);
}

Status expect_array(const json& value, std::string_view where) {
  if (value.is_array()) return {};
  return wrong_type(where, "数组", value);
}

Status only_known_keys(const json& object, std::initializer_list<std::string_view> known,
                       std::string_view where) {
  for (const auto& [key, unused] : object.items()) {
    bool listed = false;
    for (std::string_view name : known) listed = listed || key == name;
    if (!listed) return fail(fmt::format("{}里有不认识的字段 {}", subject(where), text::debug_str(key)));
  }
  return {};
}

const json* member(const json& object, std::string_view key) {
  // For a value that is not an object, find gives end(), so the result is null. The pointer is
  // borrowed from the object.
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Result<const json*> required(const json& object, std::string_view key, std::string_view where) {
  // A member whose value is null counts as present; as_optional_text accepts it.
  if (const json* value = member(object, key)) return value;
  return fail(fmt::format("{}缺少字段 {}", subject(where), text::debug_str(key)));
}

Result<bool> as_bool(const json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>();
  return wrong_type(what, "布尔值", value);
}

Result<std::string> as_text(const json& value, std::string_view what) {
  if (value.is_string()) return value.get<std::string>();
  return wrong_type(what, "字符串", value);
}

Result<std::optional<std::string>> as_optional_text(const json& value, std::string_view what) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return wrong_type(what, "字符串或 null", value);
}

Result<std::uint64_t> as_unsigned(const json& value, std::uint64_t max, std::string_view what) {
  // The parser stores a negative integer as signed, so with a max of 255 both -1 and 256 get the
  // range error, and 1.0 gets the type error.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) return fail(fmt::format("{}超出了 0 到 {}", subject(what), max));
  return wrong_type(what, "整数", value);
}

std::string member_name(std::string_view where, std::string_view key) {
  return fmt::format("{}.{}", where, key);
}

}  // namespace quorvel::backup::json_read
