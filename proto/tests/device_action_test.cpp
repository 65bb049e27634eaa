// The names of DeviceAction on the wire and its JSON form as a command
// argument.
#include "sync_proto/device_action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::sync_proto {
namespace {

using nlohmann::json;

TEST(DeviceAction, NamesAndWireBytesRoundTrip) {
  // Name and byte are separate forms of an action. The client reader takes the name only: its
  // tests refuse a DeviceAdmin frame with the number 2 in that place, although 2 is the byte of
  // GrantAdmin here.
  const struct {
    DeviceAction action;
    const char* name;
    uint8_t wire_byte;
  } cases[] = {
      {DeviceAction::Remove, "Remove", 1},
      {DeviceAction::GrantAdmin, "GrantAdmin", 2},
      {DeviceAction::RevokeAdmin, "RevokeAdmin", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_action_name(c.action), c.name);
    EXPECT_EQ(device_action_from_name(c.name), c.action);
    EXPECT_EQ(device_action_wire_byte(c.action), c.wire_byte);
  }
  // Matching is exact: a lower-case first letter is enough to miss, and an empty name does not
  // fall back to a default.
  EXPECT_EQ(device_action_from_name("remove"), std::nullopt);
  EXPECT_EQ(device_action_from_name(""), std::nullopt);
}

TEST(DeviceAction, JsonArgumentForms) {
  // Two shapes are taken: the bare name, and an object with the name as its single key and null as
  // the value. A second key refuses the argument even when both keys are valid names.
  const struct {
    const char* json_text;
    std::optional<DeviceAction> expected;  // nothing: refused
  } cases[] = {
      {R"("Remove")", DeviceAction::Remove},
      {R"("GrantAdmin")", DeviceAction::GrantAdmin},
      {R"("RevokeAdmin")", DeviceAction::RevokeAdmin},
      {R"({"GrantAdmin": null})", DeviceAction::GrantAdmin},
      {R"({"Remove": null})", DeviceAction::Remove},
      {R"("remove")", std::nullopt},
      {R"("GRANTADMIN")", std::nullopt},
      {R"("Remove ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"({"GrantAdmin": null, "Remove": null})", std::nullopt},
      {R"({"GrantAdmin": true})", std::nullopt},
      {R"({"GrantAdmin": {}})", std::nullopt},
      {R"({"grantadmin": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["Remove"])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    // json::parse() throws on malformed text, so each row has to be valid JSON; the refusals then
    // come from device_action_from_json().
    const auto read = device_action_from_json(json::parse(c.json_text));
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<DeviceAction>(read));
      EXPECT_EQ(std::get<DeviceAction>(read), *c.expected);
    } else {
      // Checked first because std::get throws when the variant holds the other alternative.
      ASSERT_TRUE(std::holds_alternative<DeviceActionRefusal>(read));
      EXPECT_FALSE(std::get<DeviceActionRefusal>(read).reason.empty());
    }
  }
}

// The reasons are compared whole, so a change to the wording, the backticks or the order of the
// names fails here. Both argument shapes must give the same text.
TEST(DeviceAction, UnknownNameRefusalNamesItAndListsTheThree) {
  for (const char* text : {R"("Promote")", R"({"Promote": null})"}) {
    SCOPED_TRACE(text);
    const auto read = device_action_from_json(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<DeviceActionRefusal>(read));
    EXPECT_EQ(std::get<DeviceActionRefusal>(read).reason,
              "unknown variant `Promote`, expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`");
  }
  // A value of the wrong type is reported by its type and value, not as an unknown variant.
  const auto wrong_type = device_action_from_json(json(7));
  ASSERT_TRUE(std::holds_alternative<DeviceActionRefusal>(wrong_type));
  EXPECT_EQ(std::get<DeviceActionRefusal>(wrong_type).reason,
            "invalid type: integer `7`, expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`");
}

}  // namespace
}  // namespace quorvel::sync_proto
