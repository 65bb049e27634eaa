#include "cbor/strict_json.h"

#include <cmath>
#include <string>
#include <vector>

#include "cbor/canonical_text.h"

namespace quorvel::cbor {
namespace {

using nlohmann::json;

// Builds the value from the JSON library's SAX events, refusing what its own
// DOM parser would let through. Returning false stops the parse.
class StrictBuilder {
 public:
  json root;
  std::string error;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    // The lexer turns an overflowing literal such as 1e999 into infinity.
    if (!std::isfinite(value)) return fail("number outside the range of a double");
    return put(json(value));
  }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t&) { return fail("binary value in JSON text"); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& key) {
    auto& members = open_.back()->get_ref<json::object_t&>();
    if (members.find(key) != members.end()) return fail("object names a key twice");
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = "not JSON at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

 private:
  bool fail(std::string reason) {
    error = std::move(reason);
    return false;
  }

  // Places a finished value into the innermost open container (or as the
  // root) and returns where it now lives.
  json* place(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = parent.get_ref<json::object_t&>();
    return &members.emplace(std::move(key_), std::move(value)).first->second;
  }

  bool put(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (open_.size() >= kMaxJsonDepth) return fail("nesting deeper than 256 levels");
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // The containers being filled, outermost first. Pointers stay valid: a
  // container's elements are appended to only while it is the innermost, and
  // an inner container is finished before its parent grows again.
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

Decoded<json> parse_strict_json(std::string_view text) {
  StrictBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    return refuse(std::string("JSON library failure: ") + e.what());
  }
  if (!parsed) return refuse(builder.error.empty() ? "not JSON" : builder.error);
  return std::move(builder.root);
}

Decoded<bool> payload_text_equal(std::string_view a, std::string_view b) {
  CBOR_ASSIGN(json left, parse_strict_json(a));
  CBOR_ASSIGN(json right, parse_strict_json(b));
  return canonical_text(left) == canonical_text(right);
}

}  // namespace quorvel::cbor
