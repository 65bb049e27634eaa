/*
 * Checks that remote set_field operations on the space name and on device aliases reach their
 * tables, and that an operation stamped earlier than the field's last write changes nothing. A
 * Peer makes the operations, applied and applied_as run them against a fresh TestSpace with the
 * expected outcome, and two helpers read the stored cell back through SQL. The last test calls the
 * two appliers directly instead.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/replay_expect.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;
using testing::applied;
using testing::applied_as;
using testing::cell;
using testing::Peer;
using testing::set_field;
using testing::TestSpace;

// quote() turns SQL NULL into the bare word NULL and wraps text in single quotes, so a cleared
// name cannot be mistaken for one that reads NULL.
std::string space_name(TestSpace& space) {
  return cell(space.conn, "SELECT quote(name) FROM space_profile WHERE key = ?1", "profile");
}
std::string alias_of(TestSpace& space, const std::string& device) {
  return cell(space.conn, "SELECT quote(alias) FROM device_profile WHERE device_id = ?1", device);
}

TEST(SpaceSetField, NamesRenamesAndClearsTheSpace) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("space", "profile", "set_field", set_field("name", "家"))));
  EXPECT_EQ(space_name(space), "'家'");
  ASSERT_TRUE(applied(space, peer.op("space", "profile", "set_field", set_field("name", "工作"))));
  EXPECT_EQ(space_name(space), "'工作'");
  ASSERT_TRUE(applied(space, peer.op("space", "profile", "set_field", set_field("name", nullptr))));
  EXPECT_EQ(space_name(space), "NULL");
}

TEST(SpaceSetField, AnOlderNameThanTheLastWriteIsSuperseded) {
  TestSpace space;
  Peer a('A');
  Peer b('B');
  // The write stamped 5'000 arrives first, so arrival order and stamp order disagree and the stamp
  // has to decide.
  ASSERT_TRUE(applied(space, b.op_at(5'000, "space", "profile", "set_field", set_field("name", "新"))));
  ASSERT_TRUE(applied_as(space, a.op_at(4'000, "space", "profile", "set_field",
                                        set_field("name", "旧")),
                         OutcomeKind::Superseded));
  EXPECT_EQ(space_name(space), "'新'");
}

TEST(DeviceSetField, AliasesAreKeptPerDevice) {
  TestSpace space;
  Peer peer('A');
  const std::string laptop = testing::device_id('N');
  const std::string phone = testing::device_id('P');
  ASSERT_TRUE(applied(space, peer.op_at(1'000, "device", laptop, "set_field",
                                        set_field("alias", "笔记本"))));
  ASSERT_TRUE(applied(space, peer.op_at(2'000, "device", phone, "set_field",
                                        set_field("alias", "手机"))));
  // Older than the laptop's alias, but it is the phone's field that counts.
  ASSERT_TRUE(applied_as(space, peer.op_at(500, "device", phone, "set_field",
                                           set_field("alias", "旧手机")),
                         OutcomeKind::Superseded));
  // Stamped 3'000, this is later than the laptop's own write at 1'000, so the clear takes effect
  // while the phone keeps its alias from 2'000.
  ASSERT_TRUE(applied(space, peer.op_at(3'000, "device", laptop, "set_field",
                                        set_field("alias", nullptr))));
  EXPECT_EQ(alias_of(space, laptop), "NULL");
  EXPECT_EQ(alias_of(space, phone), "'手机'");
}

// The shape check refuses these first; the applier reads the payload again
// and must not write a value of the wrong kind if it is ever called alone.
TEST(ProfileAppliers, RefuseAValueThatIsNeitherTextNorNull) {
  TestSpace space;
  Peer peer('A');
  struct Case {
    const char* name;
    RemoteOp op;
    std::string message;
  };
  // A missing value key is not the same as null: null clears the field, while a payload without
  // the key is refused.
  const Case cases[] = {
      {"space number", peer.op("space", "profile", "set_field", set_field("name", 5)),
       "space 字段 name 期待字符串或 null:5"},
      {"device array", peer.op("device", peer.device, "set_field", set_field("alias", json::array({"x"}))),
       "device 字段 alias 期待字符串或 null:[\"x\"]"},
      {"space without value", peer.op("space", "profile", "set_field", json{{"field", "name"}}),
       "payload 缺 value 键"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Anything but "space" goes to the device applier, so a case for a further entity would need
    // its own branch here.
    auto result = c.op.entity == "space" ? apply_space_set_field(space.conn, c.op)
                                         : apply_device_set_field(space.conn, c.op);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().error_class, OpErrorClass::Rejected);
    EXPECT_EQ(result.error().message, c.message);
  }
}

}  // namespace
}  // namespace quorvel::replay
