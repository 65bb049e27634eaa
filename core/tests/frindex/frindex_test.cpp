/*
 * Exercises the text keys that order a list, where a new key can be made between two neighbours
 * without changing either. A key is an integer part, whose length its head letter fixes, followed
 * by an optional base-62 fraction, and plain byte comparison gives the order. Tables of cases
 * first cover key_between and validate, then the internal steps for integer parts and midpoints.
 * The ordering tests feed each new key back in as a bound, checking order, validity and length.
 * Bad bounds come back as error results, while a broken precondition of an internal step throws
 * Bug.
 */
#include "frindex/frindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bug.h"
#include "frindex/frindex_internal.h"

namespace quorvel::frindex {
namespace {

// Keeps an absent bound apart from an empty one: nullptr means the list is open on that side,
// while "" is a bound that is present and invalid.
std::optional<std::string_view> opt(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string_view(s);
}

std::string show(const char* s) { return s == nullptr ? "(absent)" : "\"" + std::string(s) + "\""; }

// The last integer part there is: 27 characters, all z. After it, a key can grow only in its
// fraction.
const std::string kLargestInt = "z" + std::string(26, 'z');

// Exactly one of `key` and `error` is set.
struct BetweenCase {
  // A null here, or in `after`, stands for an open end.
  const char* before;
  const char* after;
  const char* key;
  const char* error;
};

// Digits run 0-9, A-Z, a-z, so V is digit 31, the middle of 62. Between a0 and a1 no integer part
// fits, and the fraction gets V: a0V. Between a0 and a1V the next integer a1 already lies below
// the bound, so it is used without a fraction.
constexpr BetweenCase kBetweenCases[] = {
    // The first key, and the ends of a list.
    {nullptr, nullptr, "a0", nullptr},
    {"a0", nullptr, "a1", nullptr},
    {"az", nullptr, "b00", nullptr},
    {nullptr, "a0", "Zz", nullptr},
    {nullptr, "a1", "a0", nullptr},
    {"a0V", nullptr, "a1", nullptr},
    {nullptr, "a0V", "a0", nullptr},
    // Carries and borrows that change the head letter.
    {"Zz", nullptr, "a0", nullptr},
    {"Yzz", nullptr, "Z0", nullptr},
    {nullptr, "Z0", "Yzz", nullptr},
    {nullptr, "b00", "az", nullptr},
    {"Azzzzzzzzzzzzzzzzzzzzzzzzzz", nullptr, "B0000000000000000000000000", nullptr},
    // Between two keys.
    {"a0", "a1", "a0V", nullptr},
    {"a0", "a0V", "a0G", nullptr},
    {"a0V", "a1", "a0l", nullptr},
    {"Zz", "a0", "ZzV", nullptr},
    {"a0", "a2", "a1", nullptr},
    {"a0", "a1V", "a1", nullptr},
    {"Zz", "a0V", "a0", nullptr},
    {"a0z", "a1", "a0zV", nullptr},
    {"a0", "a01", "a00V", nullptr},
    {"a0", "a001", "a000V", nullptr},
    {"a0y", "a0z", "a0yV", nullptr},
    {"a0V", "a0W", "a0VV", nullptr},
    {"a0U", "a0W", "a0V", nullptr},
    {"a0y", "a0zV", "a0z", nullptr},
    // Next to the smallest and the largest integer parts.
    {nullptr, "A00000000000000000000000000V", "A00000000000000000000000000G", nullptr},
    {nullptr, "A00000000000000000000000001", "A00000000000000000000000000V", nullptr},
    {nullptr, "A000000000000000000000000001", "A000000000000000000000000000V", nullptr},
    {nullptr, "A0000000000000000000000000001", "A0000000000000000000000000000V", nullptr},
    {"zzzzzzzzzzzzzzzzzzzzzzzzzzz", nullptr, "zzzzzzzzzzzzzzzzzzzzzzzzzzzV", nullptr},
    {"zzzzzzzzzzzzzzzzzzzzzzzzzzzz", nullptr, "zzzzzzzzzzzzzzzzzzzzzzzzzzzzV", nullptr},
    // Bounds out of order.
    {"a1", "a0", nullptr, "排序键无中间可插:要求 a < b,收到 a=\"a1\" b=\"a0\""},
    {"a0", "a0", nullptr, "排序键无中间可插:要求 a < b,收到 a=\"a0\" b=\"a0\""},
    {"a0V", "a0", nullptr, "排序键无中间可插:要求 a < b,收到 a=\"a0V\" b=\"a0\""},
    // An invalid bound gives validate's sentence unchanged, `before` first.
    {"a10", nullptr, nullptr, "排序键小数段不得以 '0' 结尾(非规范形态):\"a10\""},
    {nullptr, "", nullptr, "排序键不能为空"},
    {"0a", "", nullptr, "排序键头字符必须是字母:'0'(键 \"0a\")"},
    {"a0", "b1", nullptr, "排序键整数段不完整:\"b1\"(头字符要求总长 ≥ 3)"},
    {"A00000000000000000000000000", "a0", nullptr,
     "最小整数段保留,不可作为键:\"A00000000000000000000000000\""},
};

TEST(FrindexKeyBetween, TableOfCases) {
  for (const auto& c : kBetweenCases) {
    SCOPED_TRACE("key_between(" + show(c.before) + ", " + show(c.after) + ")");
    auto result = key_between(opt(c.before), opt(c.after));
    if (c.key != nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, c.key);
      EXPECT_TRUE(validate(*result).ok());
      if (c.before != nullptr) {
        // The key is a std::string, so this compares the text byte by byte and not two pointers.
        EXPECT_LT(c.before, *result);
      }
      if (c.after != nullptr) {
        EXPECT_LT(*result, c.after);
      }
    } else {
      ASSERT_FALSE(result.ok()) << "got " << *result;
      EXPECT_EQ(result.error().message, c.error);
      // A refused bound must count as bad input and not be reported as a failure of the database.
      EXPECT_FALSE(result.error().from_database());
    }
  }
}

struct ValidateCase {
  // A std::string because one case holds a zero byte in the middle, where a C string would end.
  std::string key;
  const char* error;  // nullptr: accepted
};

// Keys with two faults pin the order of the checks: "b-" is reported as too short, not for its
// dash, and "a0-0" for its dash, not for its final zero. A message quotes a whole UTF-8 character,
// and a byte that is not valid UTF-8 as an escape. The head letter sets the least length: 2 for a,
// 3 for b, 27 for A.
const ValidateCase kValidateCases[] = {
    {"a0", nullptr},
    {"Zz", nullptr},
    {"a0V", nullptr},
    {"A00000000000000000000000000V", nullptr},
    {"A00000000000000000000000001", nullptr},
    {"zzzzzzzzzzzzzzzzzzzzzzzzzzz", nullptr},
    {"", "排序键不能为空"},
    {"0a", "排序键头字符必须是字母:'0'(键 \"0a\")"},
    {"\"a", "排序键头字符必须是字母:'\"'(键 \"\\\"a\")"},
    {"\\a", "排序键头字符必须是字母:'\\\\'(键 \"\\\\a\")"},
    {"\xC3\xA9"
     "0",
     "排序键头字符必须是字母:'\xC3\xA9'(键 \"\xC3\xA9"
     "0\")"},
    {"\xFF"
     "0",
     "排序键头字符必须是字母:'\\x{ff}'(键 \"\\x{ff}0\")"},
    {"b1", "排序键整数段不完整:\"b1\"(头字符要求总长 ≥ 3)"},
    {"a", "排序键整数段不完整:\"a\"(头字符要求总长 ≥ 2)"},
    {"A0000000000000000000000000",
     "排序键整数段不完整:\"A0000000000000000000000000\"(头字符要求总长 ≥ 27)"},
    {"b-", "排序键整数段不完整:\"b-\"(头字符要求总长 ≥ 3)"},
    {"a0-", "排序键含 base62 之外的字符:'-'(键 \"a0-\")"},
    {"a-", "排序键含 base62 之外的字符:'-'(键 \"a-\")"},
    {"a0 ", "排序键含 base62 之外的字符:' '(键 \"a0 \")"},
    {"a0V\xE4\xB8\xAD", "排序键含 base62 之外的字符:'\xE4\xB8\xAD'(键 \"a0V\xE4\xB8\xAD\")"},
    {std::string("a0\0V", 4), "排序键含 base62 之外的字符:'\\0'(键 \"a0\\0V\")"},
    {"a0-0", "排序键含 base62 之外的字符:'-'(键 \"a0-0\")"},
    {"a10", "排序键小数段不得以 '0' 结尾(非规范形态):\"a10\""},
    {"a0V0", "排序键小数段不得以 '0' 结尾(非规范形态):\"a0V0\""},
    {"A000000000000000000000000000",
     "排序键小数段不得以 '0' 结尾(非规范形态):\"A000000000000000000000000000\""},
    {"A00000000000000000000000000", "最小整数段保留,不可作为键:\"A00000000000000000000000000\""},
};

TEST(FrindexValidate, TableOfCases) {
  for (const auto& c : kValidateCases) {
    SCOPED_TRACE("validate(\"" + c.key + "\")");
    auto status = validate(c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
  }
}

TEST(FrindexSteps, IntegerParts) {
  EXPECT_EQ(smallest_int(), "A" + std::string(26, '0'));
  EXPECT_EQ(int_part("a0V"), "a0");
  EXPECT_EQ(int_part("Zz"), "Zz");
  EXPECT_EQ(int_part("b00zz"), "b00");
  EXPECT_EQ(compose('b', "00"), "b00");

  struct Case {
    std::string from;
    std::optional<std::string> next;
  };
  // A carry out of the last digit moves the head letter, and the length follows it. From az the
  // part grows to b00, from Yzz it shrinks to Z0, and from Zz to a0 it stays at two characters.
  // Past the largest part there is no next one.
  const Case cases[] = {
      {"a0", "a1"},
      {"a9", "aA"},
      {"aZ", "aa"},
      {"az", "b00"},
      {"b0z", "b10"},
      {"Zz", "a0"},
      {"Z0", "Z1"},
      {"Yzz", "Z0"},
      {"A" + std::string(26, 'z'), "B" + std::string(25, '0')},
      {"y" + std::string(25, 'z'), "z" + std::string(26, '0')},
      {kLargestInt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("increment_int(\"" + c.from + "\")");
    EXPECT_EQ(increment_int(c.from), c.next);
  }
  // Head y calls for 26 characters and gets three here. These steps expect parts that have already
  // passed validation, so a malformed one throws instead of returning an error.
  EXPECT_THROW((void)increment_int("yzz"), Bug);
  EXPECT_THROW((void)increment_int("a-"), Bug);
  EXPECT_THROW((void)int_part("0a"), Bug);
}

TEST(FrindexSteps, Midpoint) {
  struct Case {
    const char* a;
    const char* b;
    const char* mid;
  };
  // Fractions without their integer part: "" is zero and a null `b` is the upper end, counted as
  // digit 62. A half rounds up: between "" and V, 31 / 2 gives 16, which is G. Neighbouring digits
  // leave no room, so 1 and 2 give 1V; but below 1V the shorter "1" is already smaller than the
  // bound and is taken.
  constexpr Case cases[] = {
      {"", nullptr, "V"},    {"", "V", "G"},    {"V", nullptr, "l"},    {"", "1", "0V"},
      {"", "2", "1"},        {"1", "2", "1V"},  {"0V", "1", "0l"},      {"z", nullptr, "zV"},
      {"1", "1V", "1G"},     {"", "01", "00V"}, {"y", "z", "yV"},       {"12", "13", "12V"},
      {"", "0001", "0000V"}, {"x", "z", "y"},   {"zz", nullptr, "zzV"}, {"", "1V", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("midpoint(" + show(c.a) + ", " + show(c.b) + ")");
    std::string mid = midpoint(c.a, opt(c.b));
    EXPECT_EQ(mid, c.mid);
    EXPECT_LT(c.a, mid);
    if (c.b != nullptr) {
      EXPECT_LT(mid, c.b);
    }
  }
}

TEST(FrindexSteps, MidpointOfUnorderedFractionsIsABug) {
  struct Case {
    const char* a;
    const char* b;
    const char* message;
  };
  // Equal fractions are refused as well as reversed ones, since nothing lies strictly between
  // them.
  constexpr Case cases[] = {
      {"V", "V", "midpoint 前置条件被破坏:a=\"V\" 不小于 b=\"V\""},
      {"", "", "midpoint 前置条件被破坏:a=\"\" 不小于 b=\"\""},
      {"1V", "1", "midpoint 前置条件被破坏:a=\"1V\" 不小于 b=\"1\""},
      {"W", "V", "midpoint 前置条件被破坏:a=\"W\" 不小于 b=\"V\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("midpoint(" + show(c.a) + ", " + show(c.b) + ")");
    try {
      (void)midpoint(c.a, opt(c.b));
      // Reached only if midpoint returns; without it a missing exception would let the case pass.
      ADD_FAILURE() << "no Bug raised";
    } catch (const Bug& bug) {
      EXPECT_STREQ(bug.what(), c.message);
    }
  }
}

// Checks one produced key against its bounds; returns it for further use.
std::string checked_between(const std::optional<std::string>& before,
                            const std::optional<std::string>& after) {
  auto result = key_between(before, after);
  EXPECT_TRUE(result.ok()) << "key_between(" << before.value_or("(absent)") << ", "
                           << after.value_or("(absent)") << "): " << result.error().message;
  // A failed EXPECT does not stop the function, and GoogleTest's ASSERT macros cannot be used in
  // one that returns a value. So failure is passed on as an empty string, which is never a valid
  // key, and the callers assert against it.
  if (!result.ok()) return {};
  const std::string& key = *result;
  auto status = validate(key);
  EXPECT_TRUE(status.ok()) << status.error().message;
  if (before) {
    EXPECT_LT(*before, key);
  }
  if (after) {
    EXPECT_LT(key, *after);
  }
  return key;
}

TEST(FrindexOrdering, ManyInsertionsIntoOneGap) {
  // The fixed seed makes a failing run repeat the same insertions.
  const unsigned seed = 20240517;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::string low = "a0";
  std::string high = "a1";
  // The length limit in the loop grows with the count: 3 characters for the first key, a0V, and 3
  // + 1999 / 4 = 502 for the last.
  constexpr int kInsertions = 2000;
  for (int i = 0; i < kInsertions; ++i) {
    std::string key = checked_between(low, high);
    ASSERT_FALSE(key.empty()) << "at insertion " << i;
    // Keep inserting into the gap on one side of the new key.
    if (rng() % 2 == 0) {
      low = key;
    } else {
      high = key;
    }
    // Each insertion halves the gap, so a key grows by a digit every five
    // or six insertions, never by one per insertion.
    ASSERT_LE(key.size(), 3u + static_cast<size_t>(i) / 4) << "at insertion " << i << ": " << key;
  }
}

TEST(FrindexOrdering, RepeatedInsertionNextToOneKeyGrowsSlowly) {
  for (bool after_low : {true, false}) {
    SCOPED_TRACE(after_low ? "always right after the lower key"
                           : "always right before the upper key");
    std::string low = "a0";
    std::string high = "a1";
    std::string key;
    for (int i = 0; i < 600; ++i) {
      // One bound stays put for all 600 rounds while the new key replaces the other, so the gap
      // closes in on the same neighbour each time.
      key = checked_between(low, high);
      ASSERT_FALSE(key.empty());
      (after_low ? high : low) = key;
    }
    // Allows the two characters of the integer part, one digit for every five insertions and one
    // to spare: 2 + 120 + 1 = 123.
    EXPECT_LE(key.size(), 2u + 600u / 5 + 1) << key;
  }
}

TEST(FrindexOrdering, RandomInsertionsKeepAListStrictlyOrdered) {
  const unsigned seed = 7331;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> list;
  for (int i = 0; i < 2000; ++i) {
    // Both ends of the range count: 0 inserts at the front with no `before`, and list.size() at
    // the back with no `after`. On the empty list both are absent.
    size_t at = std::uniform_int_distribution<size_t>(0, list.size())(rng);
    std::optional<std::string> before;
    std::optional<std::string> after;
    if (at > 0) before = list[at - 1];
    if (at < list.size()) after = list[at];
    std::string key = checked_between(before, after);
    ASSERT_FALSE(key.empty()) << "at insertion " << i;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), key);
  }
  // Looks for the first neighbours that are not strictly ascending, so two equal keys count as out
  // of order too.
  auto out_of_order = std::adjacent_find(list.begin(), list.end(),
                                         [](const auto& x, const auto& y) { return !(x < y); });
  // GoogleTest builds the message only when the check fails, so the iterator is not dereferenced
  // when it equals end().
  EXPECT_EQ(out_of_order, list.end()) << "at " << *out_of_order;
}

TEST(FrindexOrdering, AppendingAndPrependingStayOrderedAndShort) {
  constexpr int kCount = 10000;
  std::string last = "a0";
  std::string first = "a0";
  // The two chains both start at a0 and do not affect each other: one grows upwards with no
  // `after`, the other downwards with no `before`.
  for (int i = 0; i < kCount; ++i) {
    std::string next = checked_between(last, std::nullopt);
    ASSERT_FALSE(next.empty()) << "append " << i;
    last = next;
    std::string previous = checked_between(std::nullopt, first);
    ASSERT_FALSE(previous.empty()) << "prepend " << i;
    first = previous;
  }
  // a0..az (62 keys) and b00..bzz (3,844) hold two and three characters;
  // the 10,000th append after "a0" is deep in the four-character "c" range.
  EXPECT_EQ(last.size(), 4u) << last;
  EXPECT_EQ(last[0], 'c');
  EXPECT_EQ(first.size(), 4u) << first;
  // Going down, the Z range holds 62 keys and the Y range 3,844, which is 3,906 in all. The
  // 10,000th key before a0 therefore lies in the four-character X range.
  EXPECT_EQ(first[0], 'X');
}

}  // namespace
}  // namespace quorvel::frindex
