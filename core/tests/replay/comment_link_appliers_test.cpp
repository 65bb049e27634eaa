/*
 * Replays comment and link ops against a fresh space for each test and checks both the outcome
 * each op reports and the rows it leaves. Ops come from simulated peers, and most go through the
 * helpers that check for acceptance, a named outcome, or refusal with an exact message. The
 * comment tests cover one create against different histories, while the link tests follow adds and
 * removes that refer to each other by op id. An op with a parent that has neither row nor
 * tombstone is refused as a missing dependency, whereas a tombstoned parent lets the op through
 * without writing a row.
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
using testing::comment_create;
using testing::id_of;
using testing::item_create;
using testing::link_id;
using testing::link_payload;
using testing::link_remove_payload;
using testing::must_exec;
using testing::Peer;
using testing::refused;
using testing::TestSpace;
using testing::topic_create;

const std::string kCommentLinkAppliersItem = id_of('E');
const std::string kCommentLinkTopic = id_of('T');
const std::string kComment = id_of('C');
// Built from the two ids above, so it must stay below them: constants in one file are initialised
// in order of declaration. The applier refuses a link op whose entity id does not match the item
// and topic in its payload.
const std::string kLink = link_id(kCommentLinkAppliersItem, kCommentLinkTopic);

// Joins the columns into one string so that a single comparison checks the whole row. quote()
// wraps a text born_device in single quotes and turns NULL into the word NULL; without it a NULL
// would make the entire concatenation NULL. A missing row reads as "(no row)".
std::string comment_row(TestSpace& space) {
  return cell(space.conn,
              "SELECT item_id || '|' || content || '|' || created_at || '|' || quote(born_device) "
              "FROM item_comment WHERE id = ?1",
              kComment);
}

// Filters by item alone, so a link to any topic would count; the tests that use it link the item
// to one topic only. With no row, cell returns a text that differs from the id, which gives false.
bool linked(TestSpace& space) {
  return cell(space.conn, "SELECT item_id FROM item_topic WHERE item_id = ?1", kCommentLinkAppliersItem) == kCommentLinkAppliersItem;
}

TEST(CommentCreate, WritesTheCommentOfAnItem) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kCommentLinkAppliersItem, "create", item_create())));
  json payload = comment_create(kCommentLinkAppliersItem, "第一条评论");
  payload["born_device"] = peer.device;
  ASSERT_TRUE(applied(space, peer.op("comment", kComment, "create", payload)));
  EXPECT_EQ(comment_row(space),
            fmt::format("{}|第一条评论|{}|'{}'", kCommentLinkAppliersItem, testing::kCreatedAt, peer.device));
  ASSERT_TRUE(applied(space, peer.op("comment", kComment, "tombstone", json::object())));
  EXPECT_EQ(comment_row(space), "(no row)");
}

TEST(CommentCreate, RefusalsAndOutcomes) {
  struct Case {
    const char* name;
    // Ops applied first, as (entity, id, kind, payload).
    std::vector<std::tuple<std::string, std::string, std::string, json>> before;
    // Such a row has no create in the log, so the incoming create collides with the row itself and
    // gets a different message from a repeated create.
    bool local_comment_row;  // a comment row written here, without any op
    // Read only when message is empty; error_class is read only when it is not. The {} in the
    // unused one is a filler.
    OutcomeKind outcome;
    OpErrorClass error_class;
    std::string message;  // empty: the op is accepted with `outcome`
  };
  const json item = item_create();
  // The item row is absent in both the first and the last case, and only the tombstone tells
  // waiting from dropping. A repeated create is refused with the same message whether or not the
  // comment row still exists, so the earlier op decides, not the row.
  const Case cases[] = {
      {"no item yet", {}, false, {}, OpErrorClass::MissingDependency,
       fmt::format("回放依赖未到:comment {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)",
                   kComment, kCommentLinkAppliersItem)},
      {"second create op", {{"item", kCommentLinkAppliersItem, "create", item}, {"comment", kComment, "create", comment_create(kCommentLinkAppliersItem)}},
       false, {}, OpErrorClass::Rejected,
       fmt::format("回放异常:comment {} 已有 create,重复的 create 拒收", kComment)},
      // Even with the first one's row deleted by its tombstone.
      {"create after create and tombstone",
       {{"item", kCommentLinkAppliersItem, "create", item},
        {"comment", kComment, "create", comment_create(kCommentLinkAppliersItem)},
        {"comment", kComment, "tombstone", json::object()}},
       false, {}, OpErrorClass::Rejected,
       fmt::format("回放异常:comment {} 已有 create,重复的 create 拒收", kComment)},
      {"existing row", {{"item", kCommentLinkAppliersItem, "create", item}}, true, {}, OpErrorClass::Rejected,
       fmt::format("回放异常:comment {} 的 create 撞上已存在的行", kComment)},
      {"comment tombstoned", {{"comment", kComment, "tombstone", json::object()}}, false,
       OutcomeKind::TargetTombstoned, {}, ""},
      {"item tombstoned", {{"item", kCommentLinkAppliersItem, "tombstone", json::object()}}, false,
       OutcomeKind::ParentTombstoned, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    Peer peer('A');
    for (const auto& [entity, id, kind, payload] : c.before) {
      ASSERT_TRUE(applied(space, peer.op(entity, id, kind, payload)));
    }
    if (c.local_comment_row) {
      must_exec(space.conn, fmt::format("INSERT INTO item_comment (id, item_id, content, created_at, "
                                        "born_device) VALUES ('{}', '{}', '本机的', '{}', '{}')",
                                        kComment, kCommentLinkAppliersItem, testing::kCreatedAt, space.clock.device_id));
    }
    // Made after the earlier ops, with its own text, and identical in every case, so only the
    // prior state can change the result.
    RemoteOp create = peer.op("comment", kComment, "create", comment_create(kCommentLinkAppliersItem, "再来"));
    if (c.message.empty()) {
      EXPECT_TRUE(applied_as(space, create, c.outcome));
      EXPECT_EQ(comment_row(space), "(no row)");
    } else {
      EXPECT_TRUE(refused(space, create, c.error_class, c.message));
    }
  }
}

// Gives each link test an item and a topic, so that adds find both parents. A failed assertion in
// SetUp keeps the test body from running.
struct LinkFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(applied(space, peer.op("item", kCommentLinkAppliersItem, "create", item_create())));
    ASSERT_TRUE(applied(space, peer.op("topic", kCommentLinkTopic, "create", topic_create())));
  }
  // Each call makes a new op with its own op_id for the same link. Removes name adds by that
  // op_id, so keep the returned op if a later remove must list it.
  RemoteOp add(Peer& by) { return by.op("link", kLink, "link_add", link_payload(kCommentLinkAppliersItem, kCommentLinkTopic)); }
  RemoteOp remove(Peer& by, const std::vector<std::string>& observed) {
    return by.op("link", kLink, "link_remove", link_remove_payload(kCommentLinkAppliersItem, kCommentLinkTopic, observed));
  }

  TestSpace space;
  Peer peer{'A'};
  Peer other{'B'};
};

// The link lives while at least one add is not named by a remove. The last remove lists the first
// add again, which is accepted even though it was already removed.
TEST_F(LinkFixture, AddThenRemoveOfEveryObservedAdd) {
  RemoteOp first = add(peer);
  RemoteOp second = add(peer);
  ASSERT_TRUE(applied(space, first));
  EXPECT_TRUE(linked(space));
  ASSERT_TRUE(applied(space, second));
  // Removing only one of two live adds keeps the link.
  ASSERT_TRUE(applied(space, remove(peer, {first.op_id})));
  EXPECT_TRUE(linked(space));
  ASSERT_TRUE(applied(space, remove(peer, {first.op_id, second.op_id})));
  EXPECT_FALSE(linked(space));
}

// The new add has an op_id that the earlier remove does not list, so that remove has no hold on
// it.
TEST_F(LinkFixture, AnUnobservedAddFromAnotherDeviceBringsTheLinkBack) {
  RemoteOp first = add(peer);
  ASSERT_TRUE(applied(space, first));
  ASSERT_TRUE(applied(space, remove(peer, {first.op_id})));
  EXPECT_FALSE(linked(space));
  ASSERT_TRUE(applied(space, add(other)));
  EXPECT_TRUE(linked(space));
}

TEST_F(LinkFixture, AnAddAlreadyNamedByALoggedRemoveStaysRemoved) {
  // Created before the remove so that its op_id can be listed, but applied after it. The remove is
  // accepted although the add it names has not arrived.
  RemoteOp late_add = add(other);
  ASSERT_TRUE(applied(space, remove(peer, {late_add.op_id})));
  EXPECT_FALSE(linked(space));
  ASSERT_TRUE(applied(space, late_add));
  EXPECT_FALSE(linked(space));
}

TEST_F(LinkFixture, ATombstonedParentLeavesTheLinkRowAlone) {
  ASSERT_TRUE(applied(space, add(peer)));
  ASSERT_TRUE(applied(space, peer.op("topic", kCommentLinkTopic, "tombstone", json::object())));
  // The topic row is gone and took its link row with it (cascade).
  EXPECT_FALSE(linked(space));
  EXPECT_TRUE(applied_as(space, add(other), OutcomeKind::ParentTombstoned));
  EXPECT_FALSE(linked(space));
}

TEST_F(LinkFixture, ALinkOfATombstonedTopicWithTheItemStillHereIsParentTombstoned) {
  const std::string gone_topic = id_of('V');
  // This topic never had a row here; its tombstone alone turns what would be a wait for a missing
  // parent into ParentTombstoned.
  ASSERT_TRUE(applied(space, peer.op("topic", gone_topic, "tombstone", json::object())));
  EXPECT_TRUE(applied_as(space,
                         peer.op("link", link_id(kCommentLinkAppliersItem, gone_topic), "link_add",
                                 link_payload(kCommentLinkAppliersItem, gone_topic)),
                         OutcomeKind::ParentTombstoned));
  EXPECT_EQ(cell(space.conn, "SELECT COUNT(*) FROM item_topic WHERE item_id = ?1", kCommentLinkAppliersItem), "0");
}

TEST(Link, WaitsForBothParents) {
  // One parent is present in each pass. The expected message is the same for both, as it names the
  // link and not the parent that is absent.
  for (bool item_here : {false, true}) {
    SCOPED_TRACE(item_here ? "topic missing" : "item missing");
    TestSpace space;
    Peer peer('A');
    if (item_here) {
      ASSERT_TRUE(applied(space, peer.op("item", kCommentLinkAppliersItem, "create", item_create())));
    } else {
      ASSERT_TRUE(applied(space, peer.op("topic", kCommentLinkTopic, "create", topic_create())));
    }
    EXPECT_TRUE(refused(space, peer.op("link", kLink, "link_add", link_payload(kCommentLinkAppliersItem, kCommentLinkTopic)),
                        OpErrorClass::MissingDependency,
                        fmt::format("回放依赖未到:link {} 的父实体行缺失且无 tombstone(引擎挂起重试,§5.3)",
                                    kLink)));
  }
}

// The shape check refuses these first; the applier checks them again
// because its row recomputation depends on them.
TEST(Link, TheApplierRefusesAnInconsistentIdOrObservedList) {
  TestSpace space;
  Peer peer('A');
  // The id ends in topic X while the payload names T. Neither parent exists in this space, yet the
  // expected error is Rejected, not MissingDependency: the id is compared before the parents are
  // looked up.
  RemoteOp wrong_id = peer.op("link", kCommentLinkAppliersItem + ":" + id_of('X'), "link_add", link_payload(kCommentLinkAppliersItem, kCommentLinkTopic));
  auto result = apply_link(space.conn, wrong_id);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, OpErrorClass::Rejected);
  EXPECT_EQ(result.error().message,
            fmt::format("link op 的 entity_id 与 payload 不一致:{} vs {}:{}", wrong_id.entity_id,
                        kCommentLinkAppliersItem, kCommentLinkTopic));

  // A remove carrying the payload of an add, which has no observed list. The list is required even
  // when nothing was observed; its absence is an error and is not read as empty.
  RemoteOp no_list = peer.op("link", kLink, "link_remove", link_payload(kCommentLinkAppliersItem, kCommentLinkTopic));
  result = apply_link(space.conn, no_list);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:(缺失)");
}

}  // namespace
}  // namespace quorvel::replay
