#include "oplog/canonical_json.h"

#include <fmt/format.h>

#include <optional>

#include "cbor/canonical_text.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::oplog {
namespace {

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

// The form itself is written by the codec library, which the programs that
// do not link the core share.
std::string canonical_json(const nlohmann::json& value) { return cbor::canonical_text(value); }

std::string canonical_json(const nlohmann::ordered_json& value) {
  return cbor::canonical_text(value);
}

}  // namespace quorvel::oplog
