/*
 * Pins down what the payload accessors give back, on success and on refusal, down to the exact
 * wording of each message. A test hands run a table of JSON texts and expected lines, with a
 * lambda that calls one accessor. The payload is parsed, the accessor reads its field, and
 * outcome_line turns the result into one string, so values and errors go through the same
 * comparison. The tests share no state.
 */
#include "replay/payload_fields.h"

#include <gtest/gtest.h>

namespace quorvel::replay {
namespace {

using nlohmann::json;

// What an accessor gave, as one comparable line: "ok <value as JSON>" or
// "err <class> <message>".
template <class T>
std::string outcome_line(const OpResult<T>& result, json (*show)(const T&)) {
  // The error is read only on this branch and the value only below it. Dumping as JSON keeps the
  // kinds apart: the text "2" keeps its quotes, the integer 2 has none.
  if (!result.ok()) {
    return "err " + std::string(class_name(result.error().error_class)) + " " +
           result.error().message;
  }
  return "ok " + show(result.value()).dump();
}

json show_text(const std::string& v) { return v; }
json show_int(const int64_t& v) { return v; }
json show_opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json show_opt_int(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }
json show_json(const json& v) { return v; }

struct PayloadCase {
  const char* payload;  // JSON text
  const char* expected;
};

// apply is a plain function pointer, so the lambdas passed in cannot capture; the key "k" is
// therefore written inside them.
void run(const char* accessor, const std::vector<PayloadCase>& cases,
         std::string (*apply)(const json& payload)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(accessor) + " on " + c.payload);
    EXPECT_EQ(apply(json::parse(c.payload)), c.expected);
  }
}

TEST(PayloadFields, StrField) {
  run("str_field",
      {
          {R"({"k":"v"})", R"(ok "v")"},
          {R"({"k":""})", R"(ok "")"},
          {R"({})", "err Rejected payload 的 k 期待字符串,收到:(缺失)"},
          {R"({"k":null})", "err Rejected payload 的 k 期待字符串,收到:null"},
          {R"({"k":1})", "err Rejected payload 的 k 期待字符串,收到:1"},
          // Not an object: the key reads as absent.
          {R"(["k"])", "err Rejected payload 的 k 期待字符串,收到:(缺失)"},
          {R"("k")", "err Rejected payload 的 k 期待字符串,收到:(缺失)"},
      },
      [](const json& p) { return outcome_line(str_field(p, "k"), show_text); });
}

// The largest int64 passes, and one more, 9223372036854775808, is refused rather than wrapped. A
// float is refused even when it is whole: 1e3 parses as a float and the message shows it as
// 1000.0.
TEST(PayloadFields, IntField) {
  run("int_field",
      {
          {R"({"k":-7})", "ok -7"},
          {R"({"k":9223372036854775807})", "ok 9223372036854775807"},
          {R"({"k":9223372036854775808})",
           "err Rejected payload 的 k 期待整数,收到:9223372036854775808"},
          {R"({"k":2.0})", "err Rejected payload 的 k 期待整数,收到:2.0"},
          {R"({"k":1e3})", "err Rejected payload 的 k 期待整数,收到:1000.0"},
          {R"({"k":"3"})", R"(err Rejected payload 的 k 期待整数,收到:"3")"},
          {R"({})", "err Rejected payload 的 k 期待整数,收到:(缺失)"},
      },
      [](const json& p) { return outcome_line(int_field(p, "k"), show_int); });
}

TEST(PayloadFields, OptStrField) {
  run("opt_str_field",
      {
          {R"({"k":"v"})", R"(ok "v")"},
          {R"({"k":null})", "ok null"},
          {R"({})", "ok null"},
          {R"({"k":false})", "err Rejected payload 的 k 期待字符串或 null,收到:false"},
          {R"({"k":{"a":1}})", R"(err Rejected payload 的 k 期待字符串或 null,收到:{"a":1})"},
      },
      [](const json& p) { return outcome_line(opt_str_field(p, "k"), show_opt_text); });
}

// The two refusals differ: 2.0 is a number but no integer and gets the wording of int_field, while
// "2" is no number at all and gets the wording that also names null.
TEST(PayloadFields, OptIntFieldReadsPriority) {
  run("opt_int_field",
      {
          {R"({"priority":2})", "ok 2"},
          {R"({"priority":null})", "ok null"},
          {R"({})", "ok null"},
          {R"({"priority":2.0})", "err Rejected payload 的 priority 期待整数,收到:2.0"},
          {R"({"priority":"2"})",
           R"(err Rejected payload 的 priority 期待整数或 null,收到:"2")"},
          {R"({"priority":[]})", "err Rejected payload 的 priority 期待整数或 null,收到:[]"},
      },
      [](const json& p) { return outcome_line(opt_int_field(p), show_opt_int); });
}

// Null counts as a value here, whereas in opt_str_field it reads the same as an absent key. An
// array has no keys, so it is refused like an object that lacks value.
TEST(PayloadFields, FieldValueMayBeNullButMustBePresent) {
  run("field_value",
      {
          {R"({"value":null})", "ok null"},
          {R"({"value":[1,"x"]})", R"(ok [1,"x"])"},
          {R"({"field":"title"})", "err Rejected payload 缺 value 键"},
          {R"([])", "err Rejected payload 缺 value 键"},
      },
      [](const json& p) { return outcome_line(field_value(p), show_json); });
}

}  // namespace
}  // namespace quorvel::replay
