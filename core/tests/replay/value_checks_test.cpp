/*
 * Runs tables of JSON values through the validators for device alias, space name and topic kind,
 * and compares the whole error text, so a reworded message fails here as much as a changed
 * verdict. Each test hands its validator and rows to run, which decides from expected_error
 * whether a row must pass or fail. Null passes in the three tables while the empty string is
 * refused, because null is the way to clear the value.
 */
#include "replay/value_checks.h"

#include <gtest/gtest.h>

namespace quorvel::replay {
namespace {

using nlohmann::json;

struct CheckCase {
  json value;
  const char* expected_error;  // nullptr: accepted
};

void run(Status (*check)(const json&), std::initializer_list<CheckCase> cases) {
  for (const auto& c : cases) {
    Status s = check(c.value);
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.value.dump() << ": " << (s.ok() ? "" : s.error().message);
    } else {
      ASSERT_FALSE(s.ok()) << c.value.dump();
      EXPECT_EQ(s.error().message, c.expected_error) << c.value.dump();
    }
  }
}

// The object row is written with "b" first but expected with "a" first, since nlohmann::json keeps
// object keys sorted when it dumps them.
TEST(ValueChecksTest, DeviceAlias) {
  run(validate_device_alias_value,
      {
          {nullptr, nullptr},
          {"我的笔记本", nullptr},
          {std::string(200, 'a'), nullptr},
          {std::string(201, 'a'), "device alias 超长(201 字节 > 上限 200)"},
          {" pad", "device alias 带首尾空白(非规范):\" pad\""},
          {"pad\n", "device alias 带首尾空白(非规范):\"pad\\n\""},
          {"", "device alias 不得为空串(清名用 null)"},
          {42, "device alias 期待字符串或 null:42"},
          {json{{"b", 1}, {"a", "x"}}, "device alias 期待字符串或 null:{\"a\":\"x\",\"b\":1}"},
      });
}

TEST(ValueChecksTest, SpaceName) {
  std::string sixty_seven_chars;  // 67 × 3 bytes = 201 bytes
  for (int i = 0; i < 67; ++i) sixty_seven_chars += "空";
  run(validate_space_name_value,
      {
          {nullptr, nullptr},
          {"工作", nullptr},
          {sixty_seven_chars, "space name 超长(201 字节 > 上限 200)"},
          {"\u3000工作", "space name 带首尾空白(非规范):\"\u3000工作\""},
          {"", "space name 不得为空串(清名用 null)"},
          {true, "space name 期待字符串或 null:true"},
          {json::array({1, "a"}), "space name 期待字符串或 null:[1,\"a\"]"},
      });
}

// Inner control characters get their own message, but a leading tab is reported as outer
// whitespace, so that check wins. The NUL row passes its length because a plain literal would end
// at the NUL.
TEST(ValueChecksTest, TopicKindAddsTheControlCharacterRule) {
  run(validate_topic_kind_value,
      {
          {nullptr, nullptr},
          {"project", nullptr},
          {std::string(100, 'k'), nullptr},
          {std::string(101, 'k'), "topic kind 超长(101 字节 > 上限 100)"},
          {"\tproject", "topic kind 带首尾空白(非规范):\"\\tproject\""},
          {"", "topic kind 不得为空串(清类型用 null)"},
          {std::string("a\0b", 3), "topic kind 不得含控制字符(含 NUL):\"a\\0b\""},
          {"a\tb", "topic kind 不得含控制字符(含 NUL):\"a\\tb\""},
          {"a\u0085b", "topic kind 不得含控制字符(含 NUL):\"a\\u{85}b\""},
          {"a\x7f" "b", "topic kind 不得含控制字符(含 NUL):\"a\\u{7f}b\""},
          {1.5, "topic kind 期待字符串或 null,收到:1.5"},
      });
}

}  // namespace
}  // namespace quorvel::replay
