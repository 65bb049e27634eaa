/*
 * Turns CBOR diagnostic notation into bytes, so that tests can spell frames by hand. A
 * recursive-descent parser walks the text with one position shared by its methods: all() reads
 * items until the text ends, item() picks the form from the first characters, and containers and
 * tags come back to item() for their contents. Bytes are appended in reading order. The result is
 * not checked against any message format, so duplicate keys and, through raw(...), ill-formed
 * frames can be written.
 */
#include "diagnostic_notation.h"

#include <cctype>
#include <stdexcept>
#include <string>

#include "cbor/head.h"

namespace quorvel::sync_proto::testing {
namespace {

using cbor::Major;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Top-level items are simply joined, which is how a name followed by its fields becomes two
  // items in a row. An empty text gives an empty frame.
  std::vector<uint8_t> all() {
    std::vector<uint8_t> out;
    for (;;) {
      skip_separators();
      if (pos_ == text_.size()) return out;
      item(out);
    }
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string(what) + " at " + std::to_string(pos_) + " in: " +
                                std::string(text_));
  }

  void skip_spaces() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Commas count as blank space here, so they are optional between items and may trail the last
  // one.
  void skip_separators() {
    while (pos_ < text_.size() && (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ',')) {
      ++pos_;
    }
  }
  // Consumes the token only on a match, but skips the spaces before it either way. At the end of
  // the text substr() gives an empty view, which matches no token.
  bool take(std::string_view token) {
    skip_spaces();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  void expect(std::string_view token) {
    if (!take(token)) fail("expected a token");
  }

  // Decimal digits only, starting right at the position, with no space skipped. A value above
  // 18446744073709551615 makes std::stoull throw.
  uint64_t number() {
    size_t end = pos_;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == pos_) fail("expected digits");
    const uint64_t value = std::stoull(std::string(text_.substr(pos_, end - pos_)));
    pos_ = end;
    return value;
  }

  // There are no escapes: the first closing quote ends the string, so the content can't contain
  // that character.
  std::string quoted(char quote) {
    const size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) fail("unterminated string");
    std::string out(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }

  static std::string hex_bytes(const std::string& hex) {
    std::string out;
    std::string digits;
    for (char c : hex) {
      if (c == ' ') continue;
      digits += c;
      if (digits.size() == 2) {
        out += static_cast<char>(std::stoul(digits, nullptr, 16));
        digits.clear();
      }
    }
    if (!digits.empty()) throw std::invalid_argument("odd number of hex digits");
    return out;
  }

  static void string_item(std::vector<uint8_t>& out, Major major, const std::string& bytes) {
    cbor::write_head(out, major, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }

  // One item, and the number of items a container holds.
  void items_until(std::vector<uint8_t>& body, char close, bool pairs, uint64_t& count) {
    // Running out of text before `close` ends in item(), which fails. For a map, `count` goes up
    // once per pair, as a CBOR map head requires.
    for (;;) {
      skip_separators();
      if (take(std::string_view(&close, 1))) return;
      item(body);
      if (pairs) {
        expect(":");
        item(body);
      }
      ++count;
    }
  }

  void container(std::vector<uint8_t>& out, Major major, char close) {
    const bool pairs = major == Major::Map;
    const bool indefinite = take("_");
    // The contents go into a separate buffer because a definite head comes first and carries a
    // count known only after parsing.
    std::vector<uint8_t> body;
    uint64_t count = 0;
    items_until(body, close, pairs, count);
    if (indefinite) {
      out.push_back(static_cast<uint8_t>((static_cast<uint8_t>(major) << 5) | cbor::kIndefinite));
      out.insert(out.end(), body.begin(), body.end());
      out.push_back(0xFF);
    } else {
      cbor::write_head(out, major, count);
      out.insert(out.end(), body.begin(), body.end());
    }
  }

  void item(std::vector<uint8_t>& out) {
    skip_spaces();
    if (pos_ == text_.size()) fail("expected an item");
    const char c = text_[pos_];
    if (take("[")) return container(out, Major::Array, ']');
    if (take("{")) return container(out, Major::Map, '}');
    if (take("(_")) {
      std::vector<uint8_t> chunks;
      uint64_t count = 0;
      items_until(chunks, ')', false, count);
      // The first chunk decides the string's type: major type 2 in its top three bits means bytes.
      // With no chunks it is a text.
      const Major major = !chunks.empty() && (chunks[0] >> 5) == 2 ? Major::Bytes : Major::Text;
      out.push_back(static_cast<uint8_t>((static_cast<uint8_t>(major) << 5) | cbor::kIndefinite));
      out.insert(out.end(), chunks.begin(), chunks.end());
      out.push_back(0xFF);
      return;
    }
    if (take("\"")) return string_item(out, Major::Text, quoted('"'));
    if (take("h'")) return string_item(out, Major::Bytes, hex_bytes(quoted('\'')));
    if (take("raw(")) {
      const std::string bytes = hex_bytes(quoted(')'));
      out.insert(out.end(), bytes.begin(), bytes.end());
      return;
    }
    if (take("false")) return out.push_back(0xF4);
    if (take("true")) return out.push_back(0xF5);
    if (take("null")) return out.push_back(0xF6);
    if (take("undefined")) return out.push_back(0xF7);
    if (take("simple(")) {
      const uint64_t value = number();
      expect(")");
      // Values below 24 fit in the head byte, so simple(16) is written as F0; larger ones follow
      // F8 in a byte of their own.
      if (value < 24) {
        out.push_back(static_cast<uint8_t>(0xE0 | value));
      } else {
        out.push_back(0xF8);
        out.push_back(static_cast<uint8_t>(value));
      }
      return;
    }
    if (take("-")) {
      const uint64_t magnitude = number();
      if (magnitude == 0) fail("-0 is not an integer of CBOR");
      // CBOR stores a negative integer as its magnitude less one, so -1 is written with argument
      // 0, and -0 has no form.
      cbor::write_head(out, Major::Negative, magnitude - 1);
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const uint64_t value = number();
      // A number directly before a parenthesis is a tag. take() skips spaces but not commas, so a
      // comma has to separate a plain number from a following (_ ...) string.
      if (take("(")) {
        cbor::write_head(out, Major::Tag, value);
        item(out);
        expect(")");
        return;
      }
      cbor::write_head(out, Major::Unsigned, value);
      return;
    }
    fail("unknown item");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> from_diagnostic(std::string_view notation) { return Parser(notation).all(); }

}  // namespace quorvel::sync_proto::testing
