/*
 * Turns a JSON value into text by walking it recursively and appending to a single string. Both
 * public overloads hand their value to one template, so json and ordered_json follow the same
 * rules despite storing members differently. Stack use grows with the nesting of the value.
 * Comparing two payloads builds both texts in full and compares them.
 */
#include "cbor/canonical_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quorvel::cbor {
namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the < 0x20 test
    // below; the unsigned copy keeps it out of the escape branch.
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
      // A 5 held as signed and a 5 held as unsigned both come out as 5, so payload_equal ignores
      // which of the two integer types a value uses.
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
      // Pointers avoid copying the keys; they stay valid because nothing changes the object during
      // the walk.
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

}  // namespace

std::string canonical_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string canonical_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

bool payload_equal(const nlohmann::json& a, const nlohmann::json& b) {
  return canonical_text(a) == canonical_text(b);
}

}  // namespace quorvel::cbor
