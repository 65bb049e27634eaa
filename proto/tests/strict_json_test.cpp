/*
 * Runs the strict JSON reader and the payload comparison over tables of texts. The first test
 * parses each text, checks whether it was accepted and, where the case names a canonical form,
 * writes the parsed value back and compares. The second compares pairs of texts, where the answer
 * may be equal, different or a failure.
 */
#include "cbor/strict_json.h"

#include <gtest/gtest.h>

#include "cbor/canonical_text.h"

namespace quorvel::cbor {
namespace {

struct StrictCase {
  const char* name;
  // A std::string, because the deeply nested texts are built at run time.
  std::string text;
  bool accepted;
  // Null in an accepted case means that only the acceptance is checked, as for the 256-level
  // texts.
  const char* canonical;  // when accepted
};

// Two levels give [[]]: the innermost array is empty and counts as a level itself.
std::string nested_arrays(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Two levels give {"a":{"a":0}}; the 0 is there because a member must have a value.
std::string nested_objects(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "0";
  for (size_t i = 0; i < levels; ++i) text += "}";
  return text;
}

TEST(StrictJsonTest, AcceptsPayloadTextAndRefusesWhatALenientReaderLetsThrough) {
  const StrictCase cases[] = {
      {"object", R"({"b":1,"a":[true,null,"x"]})", true, R"({"a":[true,null,"x"],"b":1})"},
      {"white space around", " \t\r\n{\"a\" : 1.50}\n", true, R"({"a":1.5})"},
      {"float stays a float", "1.0", true, "1.0"},
      {"exponent gives a float", "1e2", true, "100.0"},
      {"uint64 max", "18446744073709551615", true, "18446744073709551615"},
      {"int64 min", "-9223372036854775808", true, "-9223372036854775808"},
      {"escaped pair", R"("\ud83d\ude00")", true, "\"\xF0\x9F\x98\x80\""},
      {"escaped control", R"("\u0001")", true, R"("\u0001")"},
      {"256 levels of arrays", nested_arrays(256), true, nullptr},
      {"256 levels of objects", nested_objects(256), true, nullptr},
      // What a lenient reader accepts but a payload must not be.
      {"overflowing number", "1e999", false, nullptr},
      {"overflowing number in an object", R"({"a":-1e999})", false, nullptr},
      {"lone high surrogate", R"("\ud800")", false, nullptr},
      {"lone low surrogate", R"("\udc00")", false, nullptr},
      {"high surrogate then text", R"("\ud800x")", false, nullptr},
      {"repeated key", R"({"a":1,"a":2})", false, nullptr},
      {"repeated key deep inside", R"([{"x":{"a":1,"b":2,"a":1}}])", false, nullptr},
      {"257 levels of arrays", nested_arrays(257), false, nullptr},
      {"257 levels of objects", nested_objects(257), false, nullptr},
      // Not JSON at all.
      {"NaN", "NaN", false, nullptr},
      {"Infinity", "-Infinity", false, nullptr},
      {"empty", "", false, nullptr},
      {"two values", "1 2", false, nullptr},
      {"trailing comma", "[1,]", false, nullptr},
      {"comment", "1 // c", false, nullptr},
      {"invalid UTF-8 in a string", "\"\xFF\"", false, nullptr},
      {"overlong UTF-8 in a string", "\"\xC0\xAF\"", false, nullptr},
      {"unterminated", R"({"a":)", false, nullptr},
      {"form feed is not white space", "\f1", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict_json(c.text);
    ASSERT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? parsed->dump() : parsed.reason());
    if (c.accepted && c.canonical) {
      EXPECT_EQ(canonical_text(*parsed), c.canonical);
    }
  }
}

// Member order, spacing, escapes and the spelling of a number do not count; array order, the sign
// of zero and integer against float do.
TEST(StrictJsonTest, ComparesPayloadTextsByTheirCanonicalForm) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[2]})", R"({ "b" : [2], "a" : 1 })", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {"1.5", "1.50", true},
      {"100.0", "1e2", true},
      {"0.0", "-0.0", false},
      {R"("\u00e9")", "\"\xC3\xA9\"", true},
      {"[1,2]", "[2,1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto equal = payload_text_equal(c.a, c.b);
    ASSERT_TRUE(equal.ok()) << equal.reason();
    EXPECT_EQ(*equal, c.equal);
  }
  // A text that is refused on either side makes the comparison fail, which callers must tell apart
  // from "not equal".
  EXPECT_FALSE(payload_text_equal(R"({"a":1,"a":1})", R"({"a":1})").ok());
  EXPECT_FALSE(payload_text_equal("1", "1e999").ok());
}

}  // namespace
}  // namespace quorvel::cbor
