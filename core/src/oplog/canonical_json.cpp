#include "oplog/canonical_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::oplog {
namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += ch;  // UTF-8 bytes pass through unescaped
        }
    }
  }
  out += '"';
}

template <class Json>
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", value.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", value.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += value.dump();  // shortest round-trip form
      break;
    case nlohmann::json::value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += value.dump();
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // Sort explicitly: ordered_json keeps insertion order, and std::string's
      // comparison is byte order (char_traits compares as unsigned char).
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(),
                [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ',';
        first = false;
        write_string(out, *key);
        out += ':';
        write_value(out, value.at(*key));
      }
      out += '}';
      break;
    }
  }
}

// The name of the first member, in canonical order, whose key or string
// value is not UTF-8: "content", "value.title", "ids[2]"; `path` is the
// member's own name so far.
std::optional<std::string> first_non_utf8(const nlohmann::json& value, const std::string& path) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      if (!text::is_valid_utf8(value.get_ref<const std::string&>())) return path;
      return std::nullopt;
    case nlohmann::json::value_t::array: {
      size_t index = 0;
      for (const auto& element : value) {
        auto found = first_non_utf8(element, fmt::format("{}[{}]", path, index++));
        if (found) return found;
      }
      return std::nullopt;
    }
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps its members in byte order of the keys already.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!text::is_valid_utf8(it.key())) {
          return path.empty() ? std::string("成员名") : fmt::format("{} 的成员名", path);
        }
        auto found = first_non_utf8(it.value(), path.empty() ? it.key() : path + "." + it.key());
        if (found) return found;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::string> checked_canonical_json(const nlohmann::json& value) {
  if (auto member = first_non_utf8(value, "")) {
    return fail(text::not_utf8_message(member->empty() ? std::string("op 载荷")
                                                       : "op 载荷 " + *member));
  }
  return canonical_json(value);
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace quorvel::oplog
