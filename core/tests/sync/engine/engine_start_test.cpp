// Building and starting the engine, the reply routes of on_msg, and the
// small reports (poison status, serving notices).
#include <gtest/gtest.h>

#include "replay/replay_expect.h"
#include "sync/engine/engine_space.h"
#include "db/text_column.h"

namespace quorvel::testing {
namespace {

using engine::Engine;
using engine::Msg;
using engine::Output;
using engine::Outputs;
using engine::Route;

// Hands back the Result unopened so a test can inspect a failed creation, and leaves the engine
// unstarted.
Result<Engine> build(TestSpace& space) {
  return Engine::create(space.conn, false, std::make_shared<sync::ops_serve::SharedOpsWorks>(),
                        std::make_shared<engine::PeerCaps>());
}

// Creation has to fail with a readable error when the device id row is absent, and the text
// includes the underlying query's own message.
TEST(EngineStart, WithoutADeviceIdTheEngineIsNotBuilt) {
  TestSpace space;
  // Whatever guards the row, a database without it must not build.
  auto guards = must(db::text_column(space.conn,
                                     "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND "
                                     "tbl_name = 'sync_meta'"));
  // The trigger names were all read beforehand, so the schema isn't being queried while it
  // changes.
  for (const auto& name : guards) must_exec(space.conn, "DROP TRIGGER " + name);
  must_exec(space.conn, "DELETE FROM sync_meta WHERE key = 'device_id'");
  auto built = build(space);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "引擎装配失败:sync_meta 缺 device_id(Query returned no rows)");
}

// Creation alone, without on_runtime_started, must already restore the engine's state from the
// tables: the own-op sequence, the quarantined origins and the breaker's reason.
TEST(EngineStart, StartsFromTheDatabase) {
  TestSpace space;
  Peer peer('A');
  // Two own ops and a parked origin, and a breaker tripped before.
  must(space.clock.tick(space.conn));
  // Applies an op stamped by this device's own clock, which makes it count as the device's own.
  // The id is built from a single digit, '0' + seq, so seq has to stay below 10.
  auto own = [&](int64_t seq) {
    return remote_op("item", id_of(static_cast<char>('0' + seq)), "create", item_create(),
                     must(space.clock.tick(space.conn)).encode(), seq);
  };
  ASSERT_TRUE(applied(space, own(1)));
  ASSERT_TRUE(applied(space, own(2)));
  must_exec(space.conn,
            "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, "
            "validator_ver, at) VALUES ('" + peer.device + "', 'X', 1, 'ab', 'r', 'apply', 8, 't')");
  must_exec(space.conn, "INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', '早先的原因')");

  Engine engine = must(build(space));
  EXPECT_EQ(engine.device_id, space.clock.device_id);
  // Own ops 1 and 2 are in the log, so both marks stand at 2: nothing logged before creation is
  // still waiting to be announced or settled.
  EXPECT_EQ(engine.announced_seq, 2);
  EXPECT_EQ(engine.settled_seq, 2);
  EXPECT_EQ(engine.quarantined, std::set<std::string>{peer.device});
  EXPECT_EQ(engine.breaker, std::optional<std::string>("早先的原因"));
  EXPECT_TRUE(engine.frozen.empty());
  EXPECT_TRUE(engine.reverify_due);
  // Restoring state is not starting; the flag is still down because on_runtime_started was not
  // called.
  EXPECT_FALSE(engine.started);

  auto status = engine.poison_status();
  EXPECT_EQ(status.quarantined, std::vector<std::string>{peer.device});
  EXPECT_EQ(status.breaker, std::optional<std::string>("早先的原因"));
}

// Starting collects the images whose bytes are absent, and a second start is refused without
// disturbing that list. With blobs off the same database yields an empty list.
TEST(EngineStart, StartsOnceAndGathersTheMissingImages) {
  for (bool blobs_off : {false, true}) {
    SCOPED_TRACE(blobs_off ? "blobs off" : "blobs on");
    TestSpace space;
    Peer peer('A');
    const std::string item = id_of('E');
    const std::string image = id_of('F');
    // The item comes first because the image_add names it as its parent. That op carries the size
    // and hash but no bytes, which leaves the image row missing its data.
    ASSERT_TRUE(applied(space, peer.op("item", item, "create", item_create())));
    ASSERT_TRUE(applied(space, peer.op("image", image, "image_add",
                                       {{"item_id", item},
                                        {"seq", 1},
                                        {"mime", "image/png"},
                                        {"bytes", 3},
                                        {"sha256", std::string(64, 'a')}})));
    Engine engine = Engine::create(space.conn, blobs_off,
                                   std::make_shared<sync::ops_serve::SharedOpsWorks>(),
                                   std::make_shared<engine::PeerCaps>())
                        .value();
    must_ok(engine.on_runtime_started(space.conn));
    const std::set<std::string> expected =
        blobs_off ? std::set<std::string>{} : std::set<std::string>{image};
    EXPECT_EQ(engine.missing_images, expected);

    // The refusal must come before anything is derived again, so the list is compared once more
    // afterwards.
    auto again = engine.on_runtime_started(space.conn);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message,
              "引擎装配初始化只许一次(重复派生会破坏缺图清单与在飞拉流的互斥)");
    EXPECT_EQ(engine.missing_images, expected);
  }
}

// The BlobDeny body is filler: pinning and lanes are tested through the recipient, same_leg and
// the route.
Output send_to(std::string to, bool same_leg, std::optional<Route> route = std::nullopt) {
  return engine::output::Send{std::move(to), Msg{Msg::BlobDeny{"I", "T"}}, same_leg, route};
}

// A reply's final route depends on its recipient, its same_leg flag, any route it already has and
// the leg the request arrived by. In each case pinned is the route expected afterwards, and
// nullopt means the router still chooses. For example, a same_leg=false reply to B is pinned when
// the request came over LAN but stays open when it came over the relay.
TEST(EngineStart, DirectedRepliesKeepTheLegTheirRequestCameBy) {
  struct Case {
    const char* name;
    Output reply;
    Route arrived_on;
    std::optional<Route> pinned;
  };
  const std::string peer = device_id('B');
  const Case cases[] = {
      {"same-leg reply over the relay", send_to(peer, true), Route::Relay, Route::Relay},
      {"other reply over the relay is left to the router", send_to(peer, false), Route::Relay,
       std::nullopt},
      {"same-leg reply over LAN", send_to(peer, true), Route::Lan, Route::Lan},
      {"every directed reply over LAN", send_to(peer, false), Route::Lan, Route::Lan},
      {"a broadcast is never pinned", send_to("*", true), Route::Lan, std::nullopt},
      {"a route already set stays", send_to(peer, false, Route::Relay), Route::Lan, Route::Relay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first output stands for one appended by an earlier call. Passing 1 as the start index
    // tells pin_replies to leave it alone, even in the LAN cases where an identical reply at index
    // 1 gets pinned.
    Outputs outputs{send_to(peer, false), c.reply};
    engine::pin_replies(outputs, 1, c.arrived_on);
    EXPECT_FALSE(std::get<engine::output::Send>(outputs[0]).route.has_value())
        << "an output from before the call was touched";
    EXPECT_EQ(std::get<engine::output::Send>(outputs[1]).route, c.pinned);
  }
  // The lane follows same_leg: true gives Direct, false gives Mail.
  EXPECT_EQ(std::get<engine::output::Send>(send_to(peer, true)).lane(), engine::Lane::Direct);
  EXPECT_EQ(std::get<engine::output::Send>(send_to(peer, false)).lane(), engine::Lane::Mail);
}

// The first argument picks the subject: "*" speaks of this device's newly added content, a device
// id names that peer. The second picks the outcome, true for a refused request and false for a
// fallback to a full rescan. Two of the four combinations are checked, and the wording is compared
// exactly.
TEST(EngineStart, ServingNoticesNameTheirSubject) {
  const std::string peer = device_id('B');
  auto text = [](const Output& output) {
    return std::get<engine::event::ServeNotice>(std::get<engine::output::Event>(output).event).text;
  };
  EXPECT_EQ(text(Engine::ops_notice("*", true)),
            "本机新增内容的补齐请求被拒(同时对账的对端已达上限)");
  EXPECT_EQ(text(Engine::ops_notice(peer, false)),
            "与 " + peer + " 的对账的补齐已降级为全量重扫(细粒度账超限)");
}

}  // namespace
}  // namespace quorvel::testing
