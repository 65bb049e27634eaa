/*
 * Pins the verdict and exact error text of the field validators, and then of the converters that
 * turn a JSON field value into an SqlValue. Validators that take JSON mostly go through run; the
 * time and column checks take plain strings and loop over tables of their own, as does the due day
 * test, whose refusals share one prefix. The converters are tested apart because they look at
 * less: archived_at converts from "x", which is no time at all. Both sides are needed to see what
 * a value must satisfy before it is written.
 */
#include "replay/value_rules.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <variant>

#include "replay/field_rules.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;

const std::string kStrictUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
// Twenty-six base32 digits carry 130 bits and a ULID has 128, so a leading 8 overflows. The stage
// and board column tests refuse this text, while the device id test accepts it.
const std::string kCanonicalNotStrict = "8ZZZZZZZZZZZZZZZZZZZZZZZZZ";  // first digit above 7

struct RuleCase {
  json value;
  const char* expected_error;  // nullptr: accepted
};

// The rule name serves only the failure output. A wrongly accepted value ends the table through
// ASSERT_FALSE, which returns from run but not from the test, so a second table in the same test
// still runs.
void run(const char* rule, Status (*check)(const json&), std::initializer_list<RuleCase> cases) {
  for (const auto& c : cases) {
    Status s = check(c.value);
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(s.ok()) << rule << " " << c.value.dump() << ": "
                          << (s.ok() ? "" : s.error().message);
    } else {
      ASSERT_FALSE(s.ok()) << rule << " " << c.value.dump();
      EXPECT_EQ(s.error().message, c.expected_error) << rule << " " << c.value.dump();
    }
  }
}

// Refusals come in two kinds. A text that reads as a timestamp but is spelled differently, such as
// one with an offset or no milliseconds, gets the fixed-width message; one that does not parse
// gets the parser's reason. The leap second 23:59:60 falls in the first group, and 2025-02-29 in
// the second although it has the right 24 bytes.
TEST(ValueRulesTest, CanonicalTimeIsOneTextPerInstant) {
  struct TimeCase {
    std::string text;
    const char* expected_error;
  };
  static const TimeCase kCases[] = {
      {"2025-01-01T00:00:00.000Z", nullptr},
      {"0000-01-01T00:00:00.000Z", nullptr},
      {"9999-12-31T23:59:59.999Z", nullptr},
      {"2025-01-01T00:00:00Z",
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T00:00:00Z\""},
      {"2025-01-01T08:00:00.000+08:00",
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T08:00:00.000+08:00\""},
      {"2025-01-01T00:00:00.000z",
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T00:00:00.000z\""},
      {"2025-01-01t00:00:00.000Z",
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01t00:00:00.000Z\""},
      {"2025-01-01T00:00:00.0000Z",
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T00:00:00.0000Z\""},
      {"2016-12-31T23:59:60.000Z",
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2016-12-31T23:59:60.000Z\""},
      {"2025-02-29T00:00:00.000Z",
       "comment created_at 非合法 RFC3339 "
       "时间戳(\"2025-02-29T00:00:00.000Z\"):日越界(该月没有这一天)"},
      {"2025-01-01T00:00:00.000Z\n",
       "comment created_at 非合法 RFC3339 "
       "时间戳(\"2025-01-01T00:00:00.000Z\\n\"):时间戳末尾有多余字符"},
      {"", "comment created_at 非合法 RFC3339 时间戳(\"\"):年份须为 4 位数字"},
  };
  for (const auto& c : kCases) {
    // The second argument is the label that opens the error message, so the caller names the
    // field.
    Status s = validate_iso_millis(c.text, "comment created_at");
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.text << ": " << (s.ok() ? "" : s.error().message);
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error().message, c.expected_error);
    }
  }
}

TEST(ValueRulesTest, StageAndBornStage) {
  // Names match by exact case, so "Inbox" is refused. Null is refused too: an item's stage cannot
  // be cleared.
  run("stage", validate_stage_value,
      {
          {"inbox", nullptr},
          {"done", nullptr},
          {kStrictUlid, nullptr},
          {nullptr, "item stage 既不是内置列、也不是 26 位严格 ULID:null"},
          {"Inbox", "item stage 既不是内置列、也不是 26 位严格 ULID:\"Inbox\""},
          {kCanonicalNotStrict,
           "item stage 既不是内置列、也不是 26 位严格 ULID:\"8ZZZZZZZZZZZZZZZZZZZZZZZZZ\""},
          {json::array({"inbox"}), "item stage 既不是内置列、也不是 26 位严格 ULID:[\"inbox\"]"},
      });
  // Unlike stage, born_stage may be null, but an empty string does not count as null.
  run("born_stage", validate_born_stage_value,
      {
          {nullptr, nullptr},
          {"filed", nullptr},
          {kStrictUlid, nullptr},
          {"", "item born_stage 期待列 id 或 null:\"\""},
          {7, "item born_stage 期待列 id 或 null:7"},
      });
}

// The February rows cover the leap year rule: 2024 divides by 4, 2000 by 400, while 1900 divides
// by 100 but not by 400 and so has no 29th. The other refusals are days or months out of range,
// and texts that are not exactly YYYY-MM-DD.
TEST(ValueRulesTest, DueOnIsACalendarDay) {
  constexpr const char* kPrefix = "item due_on 期待规范日历日 YYYY-MM-DD 或 null:";
  struct DayCase {
    json value;
    bool accepted;
  };
  static const DayCase kCases[] = {
      {nullptr, true},       {"2024-02-29", true},  {"2000-02-29", true},
      {"2025-12-31", true},  {"0000-02-29", true},  // year 0 is divisible by 400
      {"2025-02-29", false}, {"1900-02-29", false}, {"2026-02-30", false},
      {"2025-04-31", false}, {"2025-13-01", false}, {"2025-00-10", false},
      {"2025-01-00", false}, {"2025-1-01", false},  {"2025-01-01T00:00:00Z", false},
      {"2025/01/01", false}, {"", false},           {20250101, false},
  };
  for (const auto& c : kCases) {
    Status s = validate_due_on_value(c.value);
    EXPECT_EQ(s.ok(), c.accepted) << c.value.dump();
    // EXPECT_EQ lets the loop go on after a wrong verdict, so the status is tested again before
    // its error is read.
    if (!c.accepted && !s.ok()) {
      EXPECT_EQ(s.error().message, kPrefix + c.value.dump());
    }
  }
}

// The form is one ASCII letter followed by ASCII letters or digits. A refused string is printed
// raw, so the empty one leaves nothing after the colon, while a value of another type is printed
// as JSON. Passing here does not make "a10" writable: the board column converter below refuses it.
TEST(ValueRulesTest, PositionShapeIsAFormTestOnly) {
  run("position", validate_position_shape,
      {
          {nullptr, nullptr},
          {"a0", nullptr},
          {"Zz9", nullptr},
          // Not a canonical ordering key (trailing "0"), yet of the right form.
          {"a10", nullptr},
          {"", "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):"},
          {"0a", "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):0a"},
          {"a-1", "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):a-1"},
          {"aé", "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):aé"},
          {3, "item position 期待合法 frindex 键或 null(严格纪元):3"},
          {false, "item position 期待合法 frindex 键或 null(严格纪元):false"},
      });
}

// The JSON type counts, not just the number. The unsigned 3 is an integer and passes, but "2.0"
// parses to a float and is refused although it equals 2.
TEST(ValueRulesTest, PriorityIsTheIntegerOneToThree) {
  run("priority", validate_priority_value,
      {
          {nullptr, nullptr},
          {1, nullptr},
          {3, nullptr},
          {json(3u), nullptr},
          {0, "item priority 期待 1/2/3 或 null:0"},
          {4, "item priority 期待 1/2/3 或 null:4"},
          {-1, "item priority 期待 1/2/3 或 null:-1"},
          {json::parse("2.0"), "item priority 期待 1/2/3 或 null:2.0"},
          {"2", "item priority 期待 1/2/3 或 null:\"2\""},
          {true, "item priority 期待 1/2/3 或 null:true"},
      });
}

// Lower case is refused, and so is the text ending in I, a letter the base32 alphabet of ULIDs
// leaves out.
TEST(ValueRulesTest, DeviceIdIsACanonicalUlid) {
  run("born_device", validate_device_id_value,
      {
          {nullptr, nullptr},
          {kStrictUlid, nullptr},
          {kCanonicalNotStrict, nullptr},
          {"01arz3ndektsv4rrffq69g5fav",
           "item born_device 期待 26 位规范 ULID 或 null:\"01arz3ndektsv4rrffq69g5fav\""},
          {"01ARZ3NDEKTSV4RRFFQ69G5FAI",
           "item born_device 期待 26 位规范 ULID 或 null:\"01ARZ3NDEKTSV4RRFFQ69G5FAI\""},
          {12, "item born_device 期待 26 位规范 ULID 或 null:12"},
      });
}

// The columns inbox and filed are valid stages but no valid targets here, and they get a message
// of their own instead of the one for unknown ids. Other refused ids are echoed without quotes.
TEST(ValueRulesTest, BoardColumnTarget) {
  struct TargetCase {
    std::string id;
    const char* expected_error;
  };
  static const TargetCase kCases[] = {
      {"todo", nullptr},
      {"done", nullptr},
      {kStrictUlid, nullptr},
      {"inbox", "board_column inbox 是系统列(灵感两列),永不接受任何 op(不变量 2)"},
      {"filed", "board_column filed 是系统列(灵感两列),永不接受任何 op(不变量 2)"},
      {kCanonicalNotStrict,
       "board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 "
       "ULID:8ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"Todo", "board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 ULID:Todo"},
      {"", "board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 ULID:"},
  };
  for (const auto& c : kCases) {
    Status s = validate_board_column_entity_id(c.id);
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.id;
    } else {
      ASSERT_FALSE(s.ok()) << c.id;
      EXPECT_EQ(s.error().message, c.expected_error);
    }
  }
}

// The conversions the set_field appliers write with.
struct Conversion {
  // A plain function pointer, so one table can mix the item, topic and board column converters.
  Result<SqlValue> (*convert)(std::string_view, const json&);
  const char* field;
  json value;
  SqlValue expected;           // when expected_error is nullptr
  const char* expected_error;  // nullptr: converted
};

// Text is quoted and numbers are not, so the integer 2 becomes 2 and the string becomes '2', and a
// converter that picked the wrong variant type fails the comparison. A variant holding some other
// type would make std::get throw.
std::string describe(const SqlValue& v) {
  if (std::holds_alternative<db::Null>(v)) return "NULL";
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return "'" + std::get<std::string>(v) + "'";
}

TEST(FieldValueTest, ConvertsValidatedValuesAndRefusesOthers) {
  const SqlValue null = db::Null{};
  // Fills the expected column of rows that must fail; the loop does not read it there.
  const SqlValue none = std::string();
  // Null is decided field by field: due_on, priority and kind turn it into SQL NULL, while
  // done_at, title and the column position refuse it. Fields outside a converter's list are
  // refused by name, so topic created_at cannot be set even with a string.
  const Conversion kCases[] = {
      {item_field_value, "stage", "todo", std::string("todo"), nullptr},
      {item_field_value, "content", "正文", std::string("正文"), nullptr},
      {item_field_value, "done_at", nullptr, none, "item 字段 done_at 期待字符串,收到:null"},
      {item_field_value, "due_on", nullptr, null, nullptr},
      {item_field_value, "archived_at", "x", std::string("x"), nullptr},
      {item_field_value, "sealed_at", 1, none, "item 字段 sealed_at 期待字符串或 null,收到:1"},
      {item_field_value, "priority", 2, int64_t{2}, nullptr},
      {item_field_value, "priority", nullptr, null, nullptr},
      {item_field_value, "priority", json::parse("2.0"), none,
       "item 字段 priority 期待整数,收到:2.0"},
      {item_field_value, "priority", "2", none, "item 字段 priority 期待整数或 null,收到:\"2\""},
      {item_field_value, "colour", "red", none, "item set_field 不认识的字段:colour"},
      {topic_field_value, "kind", nullptr, null, nullptr},
      {topic_field_value, "color", "#fff", std::string("#fff"), nullptr},
      {topic_field_value, "color", 3, none, "topic 字段 color 期待字符串或 null,收到:3"},
      {topic_field_value, "title", nullptr, none, "topic 字段 title 期待字符串,收到:null"},
      {topic_field_value, "updated_at", "t", std::string("t"), nullptr},
      {topic_field_value, "created_at", "t", none, "topic set_field 不认识的字段:created_at"},
      {board_column_field_value, "title", "列", std::string("列"), nullptr},
      {board_column_field_value, "title", false, none,
       "board_column 字段 title 期待字符串,收到:false"},
      {board_column_field_value, "position", "a6", std::string("a6"), nullptr},
      {board_column_field_value, "position", nullptr, none,
       "board_column 字段 position 不接受 null(排序键永不清)"},
      {board_column_field_value, "position", 6, none,
       "board_column position 期待 frindex 键字符串,收到:6"},
      {board_column_field_value, "position", "a10", none,
       "排序键小数段不得以 '0' 结尾(非规范形态):\"a10\""},
      {board_column_field_value, "kind", "task", none, "board_column set_field 不认识的字段:kind"},
  };
  for (const auto& c : kCases) {
    auto got = c.convert(c.field, c.value);
    if (c.expected_error == nullptr) {
      // The streamed got.error() is evaluated only if the assertion fails. The assertion must come
      // first because *got needs a converted value.
      ASSERT_TRUE(got.ok()) << c.field << " " << c.value.dump() << ": " << got.error().message;
      EXPECT_EQ(describe(*got), describe(c.expected)) << c.field << " " << c.value.dump();
    } else {
      ASSERT_FALSE(got.ok()) << c.field << " " << c.value.dump();
      EXPECT_EQ(got.error().message, c.expected_error);
    }
  }
}

}  // namespace
}  // namespace quorvel::replay
