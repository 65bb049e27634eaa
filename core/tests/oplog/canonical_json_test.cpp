/*
 * Pins the exact text canonical_json writes, so that payloads with equal content give equal bytes:
 * keys in byte order, no whitespace, minimal escapes and whole numbers digit for digit. Each test
 * builds a value in memory and compares the result with a literal string.
 */
#include "oplog/canonical_json.h"

#include <gtest/gtest.h>

namespace quorvel::oplog {
namespace {

using nlohmann::ordered_json;

TEST(CanonicalJsonTest, SortsKeysByBytesAtEveryDepth) {
  // ordered_json keeps insertion order, so the keys reach the writer unsorted. A plain json object
  // would sort them itself and hide a writer that does not.
  ordered_json payload = ordered_json::object();
  payload["value"] = ordered_json{{"z", 1}, {"B", 2}, {"a", ordered_json{{"y", true}, {"x", nullptr}}}};
  payload["field"] = "title";
  payload["列"] = 1;      // non-ASCII keys sort after every ASCII key
  payload["Zeta"] = 2;  // upper case sorts before lower case
  payload["list"] = ordered_json::array({ordered_json{{"b", 1}, {"a", 2}}, 3, "s"});
  EXPECT_EQ(canonical_json(payload),
            "{\"Zeta\":2,\"field\":\"title\",\"list\":[{\"a\":2,\"b\":1},3,\"s\"],"
            "\"value\":{\"B\":2,\"a\":{\"x\":null,\"y\":true},\"z\":1},\"列\":1}");
}

TEST(CanonicalJsonTest, EscapesOnlyWhatJsonRequires) {
  struct Case {
    // A std::string because one input holds a NUL byte and needs its explicit length of 3.
    std::string input;
    const char* expected;
  } cases[] = {
      {"line\nand\ttab", "\"line\\nand\\ttab\""},
      {"\b\f\r", "\"\\b\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"quote \" and \\", "\"quote \\\" and \\\\\""},
      {"slash / stays", "\"slash / stays\""},
      {"\x7f" " del stays", "\"\x7f" " del stays\""},
      {"灵感 ✓ 😀", "\"灵感 ✓ 😀\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(nlohmann::json(c.input)), c.expected);
  }
}

TEST(CanonicalJsonTest, WritesNumbersAndAtomsPlainly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 18446744073709551615 is the
  // largest uint64_t, so a detour through double or int64_t would change the digits.
  nlohmann::json v = {{"neg", -42}, {"big", 9007199254740993LL}, {"u", 18446744073709551615ULL},
                      {"t", true}, {"f", false}, {"n", nullptr}, {"e", nlohmann::json::object()},
                      {"arr", nlohmann::json::array()}};
  EXPECT_EQ(canonical_json(v),
            "{\"arr\":[],\"big\":9007199254740993,\"e\":{},\"f\":false,\"n\":null,"
            "\"neg\":-42,\"t\":true,\"u\":18446744073709551615}");
}

}  // namespace
}  // namespace quorvel::oplog
