// Hellos: the map this device sends, and what a received one does besides
// op serving proper: the capability table, the serving outcome's outputs,
// and the sweep that asks the sender, a slice per Hello, for the origins
// where it leads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "clock/ulid.h"
#include "replay/replay_expect.h"
#include "sync/engine/engine_space.h"
#include "sync/ops_serve/watermarks.h"

namespace quorvel::testing {
namespace {

using engine::Msg;
using engine::Output;
using engine::Outputs;
using engine::Route;
namespace ev = engine::event;
namespace out = engine::output;
namespace serve = sync::ops_serve;
using serve::Watermarks;

const std::string kHelloP = device_id('P');
const std::vector<std::string> kBoardColumns = {"board_columns_v1"};

// Writes seqs 1..last of every origin straight into the op log.
void fill_log(EngineSpace& s, const std::vector<std::string>& origins, int64_t last) {
  uint64_t ms = 1'000;
  must_exec(s.space.conn, "BEGIN");
  for (const auto& origin : origins) {
    for (int64_t seq = 1; seq <= last; ++seq) {
      must(s.space.conn.execute(
          "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
          "VALUES (?1, ?2, 'item', 'I1', 'set_field', '{\"v\":1}', ?3)",
          clock::new_ulid(), hlc_text(ms++, 0, origin), seq));
    }
  }
  must_exec(s.space.conn, "COMMIT");
}

std::vector<std::string> origins(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(numbered_device(i));
  return ids;
}

// The same watermark for every origin.
Watermarks level_map(const std::vector<std::string>& ids, int64_t watermark) {
  Watermarks map;
  for (const auto& id : ids) map[id] = watermark;
  return map;
}

Msg hello(Watermarks map, std::optional<std::vector<std::string>> caps = kBoardColumns) {
  return Msg{Msg::Hello{std::move(map), std::nullopt, std::move(caps)}};
}

Output hello_send(const std::string& to, Watermarks map, Route route) {
  return out::Send{to, hello(std::move(map)), false, route};
}

Output refused_notice(const std::string& subject) {
  return engine::event_output(
      ev::ServeNotice{fmt::format("{}的补齐请求被拒(同时对账的对端已达上限)", subject)});
}

// 64 targets that all have work, so that the serving state can take in no
// other.
void hello_fill_with_busy_targets(EngineSpace& s) {
  auto works = serve::lock_ops(*s.works);
  for (int i = 0; i < static_cast<int>(serve::kMaxTargets); ++i) {
    const std::string peer = numbered_device(1000 + i);
    ASSERT_EQ(works->on_want(peer, peer, 1, 0).admit, serve::Admit::Ok);
  }
}

using WantList = std::vector<std::pair<std::string, int64_t>>;

// The Wants among `outputs`, each of which must go to `to` by mail over
// `route`.
WantList wants_to(const Outputs& outputs, const std::string& to,
                  std::optional<Route> route = std::nullopt) {
  WantList wants;
  for (const auto& output : outputs) {
    const auto* send = std::get_if<out::Send>(&output);
    if (send == nullptr) continue;
    const auto* want = std::get_if<Msg::Want>(&send->msg.body);
    if (want == nullptr) continue;
    EXPECT_EQ(send->to, to);
    EXPECT_FALSE(send->same_leg);
    EXPECT_EQ(send->route, route);
    wants.emplace_back(want->origin, want->from_seq);
  }
  return wants;
}

// The stored sweep cursor of the sender for the map's origins.
std::optional<std::string> sweep_cursor(EngineSpace& s, const std::string& from,
                                        const Watermarks& map) {
  auto found = s.engine.hello_sweeps.find({from, engine::origins_fingerprint(map)});
  if (found == s.engine.hello_sweeps.end()) return std::nullopt;
  return found->second.cursor;
}

TEST(EngineMakeHello, CarriesTheLocalWatermarksAndTheBoardColumnsCapability) {
  EngineSpace s;
  const std::string a = device_id('A');
  const std::string b = device_id('B');
  fill_log(s, {a}, 3);
  fill_log(s, {b}, 2);
  const Watermarks expected{{a, 3}, {b, 2}};
  for (const std::string& peer : {kHelloP, std::string("*")}) {
    for (Route route : {Route::Relay, Route::Lan}) {
      SCOPED_TRACE(peer + " " + engine::route_name(route));
      Outputs outputs = must(s.engine.make_hello(s.space.conn, peer, route));
      EXPECT_EQ(outputs, Outputs{hello_send(peer, expected, route)}) << describe(outputs);
    }
  }
}

TEST(EngineMakeHello, ATargetTheServingStateCannotTakeInStillGetsTheMapFromTheFirstOrigin) {
  const std::string bad = "0aaaaaaaaaaaaaaaaaaaaaaaaa";
  struct Case {
    const char* name;
    std::string peer;
    bool full;
    std::string subject;
  };
  const Case cases[] = {
      {"a peer, 64 busy targets", kHelloP, true, fmt::format("与 {} 的对账", kHelloP)},
      {"every device, 64 busy targets", "*", true, "本机新增内容"},
      {"an id that is not canonical", bad, false, fmt::format("与 {} 的对账", bad)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    fill_log(s, origins(3), 2);
    if (c.full) hello_fill_with_busy_targets(s);
    Outputs outputs = must(s.engine.make_hello(s.space.conn, c.peer, Route::Relay));
    // An empty map would tell the peer that this device holds nothing.
    EXPECT_EQ(outputs, (Outputs{refused_notice(c.subject),
                                hello_send(c.peer, level_map(origins(3), 2), Route::Relay)}))
        << describe(outputs);
  }
}

TEST(EngineMakeHello, OneHelloMapHolds2259OriginsOfSmallWatermarks) {
  EngineSpace s;
  const std::vector<std::string> ids = origins(2400);
  fill_log(s, ids, 1);
  Outputs first = must(s.engine.make_hello(s.space.conn, kHelloP, Route::Relay));
  ASSERT_EQ(first.size(), 1u);
  const auto& map =
      std::get<Msg::Hello>(std::get<out::Send>(first[0]).msg.body).watermarks;
  // Each entry is a 26-byte text (2-byte head) and a 1-byte integer: 29
  // bytes, after the 3-byte head of the map.
  std::printf("origins of 26-character ids with watermarks below 24 in one Hello map: %zu\n",
              map.size());
  EXPECT_EQ(map.size(), 2259u);
  EXPECT_LE(serve::estimated_map_size(map), serve::kHelloMapBudget);
  EXPECT_EQ(map.begin()->first, ids.front());
  // The budget counts the map as it is written: an empty map is one byte.
  std::vector<uint8_t> with_map;
  std::vector<uint8_t> without;
  engine::write_msg(Msg{Msg::Hello{map, std::nullopt, std::nullopt}}, with_map);
  engine::write_msg(Msg{Msg::Hello{{}, std::nullopt, std::nullopt}}, without);
  EXPECT_EQ(with_map.size() - without.size() + 1, serve::estimated_map_size(map));

  // The next Hello to the same peer goes on after the last origin sent.
  Outputs second = must(s.engine.make_hello(s.space.conn, kHelloP, Route::Relay));
  const auto& next =
      std::get<Msg::Hello>(std::get<out::Send>(second[0]).msg.body).watermarks;
  EXPECT_TRUE(next.contains(ids[2259]));
  EXPECT_TRUE(next.contains(ids.back()));
}

TEST(EngineHelloReception, AMalformedMapIsRefusedWithTheVettingText) {
  const std::string a = device_id('A');
  struct Case {
    const char* name;
    Watermarks map;
    std::string text;
  };
  const Case cases[] = {
      {"an origin that is no device id", {{a, 5}, {"bad", 1}},
       "Hello 水位图里的 origin 不是规范设备 id:bad"},
      {"a negative watermark", {{a, -1}, {device_id('B'), 5}},
       fmt::format("Hello 水位图里 {} 的水位为负:-1", a)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    Outputs outputs = s.receive(kHelloP, hello(c.map));
    EXPECT_EQ(outputs, Outputs{engine::event_output(ev::MessageRefused{kHelloP, c.text})})
        << describe(outputs);
    EXPECT_FALSE(s.caps->supports(kHelloP));
    EXPECT_TRUE(s.engine.hello_sweeps.empty());
    EXPECT_FALSE(serve::lock_ops(*s.works)->targets.contains(kHelloP));
  }
}

TEST(EngineHelloReception, ASenderIdThatIsNotCanonicalIsRefusedAndTakesNoCapabilityEntry) {
  EngineSpace s;
  for (int i = 0; i < 63; ++i) s.caps->record_hello(numbered_device(i), kBoardColumns);
  const std::string bad = "0ppppppppppppppppppppppppp";
  // It leads on an origin, which would be asked for from a canonical sender.
  Outputs outputs = s.receive(bad, hello({{device_id('A'), 5}}));
  EXPECT_EQ(outputs, Outputs{engine::event_output(
                         ev::MessageRefused{bad, "hello 的发送方 id 形态不合规范设备 id"})})
      << describe(outputs);
  EXPECT_FALSE(s.caps->supports(bad));
  EXPECT_TRUE(s.engine.hello_sweeps.empty());
  // The 64th place is still free.
  s.receive(kHelloP, hello({}));
  EXPECT_TRUE(s.caps->supports(kHelloP));
}

TEST(EngineHelloReception, TheCapabilityTableTakesInSixtyFourPeersAndKeepsThemCurrent) {
  EngineSpace s;
  for (int i = 0; i < 64; ++i) s.receive(numbered_device(i), hello({}));
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(s.caps->supports(numbered_device(i))) << i;

  s.receive(kHelloP, hello({}));
  EXPECT_FALSE(s.caps->supports(kHelloP)) << "a 65th peer is not entered";
  s.receive(numbered_device(0), hello({}, std::nullopt));
  s.receive(numbered_device(1), hello({}, std::vector<std::string>{"other"}));
  EXPECT_FALSE(s.caps->supports(numbered_device(0)));
  EXPECT_FALSE(s.caps->supports(numbered_device(1)));
  EXPECT_TRUE(s.caps->supports(numbered_device(2)));
  // Still full: the two that announced nothing keep their places.
  s.receive(kHelloP, hello({}));
  EXPECT_FALSE(s.caps->supports(kHelloP));
}

TEST(EngineHelloReception, TheServingOutcomeComesBeforeTheSweepsWants) {
  const std::string a = device_id('A');
  // So many origins that the sender's map alone is past one target's budget;
  // `a` sorts first and leads.
  Watermarks huge = level_map(origins(2300), 0);
  huge[a] = 5;
  struct Case {
    const char* name;
    Route route;
    bool full;
    Watermarks map;
    Outputs before_wants;
    std::optional<Route> wants_route;
  };
  const Case cases[] = {
      {"over the relay", Route::Relay, false, {{a, 5}}, {out::ServeOps{kHelloP, Route::Relay}},
       std::nullopt},
      {"over LAN", Route::Lan, false, {{a, 5}}, {out::ServeOps{kHelloP, Route::Lan}}, Route::Lan},
      {"no room for the sender", Route::Relay, true, {{a, 5}},
       {refused_notice(fmt::format("与 {} 的对账", kHelloP))}, std::nullopt},
      {"a map past the budget", Route::Relay, false, huge,
       {engine::event_output(ev::ServeNotice{
            fmt::format("与 {} 的对账的补齐已降级为全量重扫(细粒度账超限)", kHelloP)}),
        out::ServeOps{kHelloP, Route::Relay}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    fill_log(s, {a}, 2);
    if (c.full) hello_fill_with_busy_targets(s);
    Outputs outputs = s.receive(kHelloP, hello(c.map), c.route);
    Outputs expected = c.before_wants;
    expected.push_back(out::Send{kHelloP, Msg{Msg::Want{a, 3}}, false, c.wants_route});
    EXPECT_EQ(outputs, expected) << describe(outputs);
  }
}

TEST(EngineHelloSweep, TheFingerprintIsFnv1aOfTheOriginsEachEndedBy0xFF) {
  constexpr uint64_t kBasis = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  constexpr uint64_t kFnv1aOfA = 0xaf63dc4c8601ec8cULL;  // the published value for "a"
  EXPECT_EQ(engine::origins_fingerprint({}), kBasis);
  EXPECT_EQ(engine::origins_fingerprint({{"a", 7}}), (kFnv1aOfA ^ 0xFF) * kPrime);
  EXPECT_EQ(engine::origins_fingerprint({{"a", 7}}), engine::origins_fingerprint({{"a", 9}}));
  EXPECT_NE(engine::origins_fingerprint({{"ab", 1}}),
            engine::origins_fingerprint({{"a", 1}, {"b", 1}}));
}

TEST(EngineHelloSweep, APeerAheadOnEveryOriginIsAskedSixteenAtATimeUntilTheWalkWraps) {
  EngineSpace s;
  const std::vector<std::string> ids = origins(100);
  // We hold two ops of every other origin and nothing of the rest.
  std::vector<std::string> held;
  for (int i = 0; i < 100; i += 2) held.push_back(ids[static_cast<size_t>(i)]);
  fill_log(s, held, 2);
  auto want_of = [&](int i) {
    return std::pair<std::string, int64_t>{ids[static_cast<size_t>(i)], i % 2 == 0 ? 3 : 1};
  };
  auto wants_of_range = [&](std::vector<int> indexes) {
    WantList list;
    for (int i : indexes) list.push_back(want_of(i));
    return list;
  };
  auto span = [](int first, int last) {
    std::vector<int> list;
    for (int i = first; i <= last; ++i) list.push_back(i);
    return list;
  };
  const Watermarks map = level_map(ids, 5);

  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    Outputs outputs = s.receive(kHelloP, hello(map));
    EXPECT_EQ(wants_to(outputs, kHelloP), wants_of_range(span(16 * k, 16 * k + 15)));
    ASSERT_EQ(s.engine.hello_sweeps.size(), 1u);
    const auto& sweep = s.engine.hello_sweeps.begin()->second;
    EXPECT_EQ(sweep_cursor(s, kHelloP, map), ids[static_cast<size_t>(16 * k + 15)]);
    EXPECT_EQ(sweep.stamp, s.engine.tick);
    s.engine.on_tick();
  }
  // The seventh: the last four, then round to the front.
  std::vector<int> seventh = span(96, 99);
  for (int i : span(0, 11)) seventh.push_back(i);
  EXPECT_EQ(wants_to(s.receive(kHelloP, hello(map)), kHelloP), wants_of_range(seventh));
  EXPECT_TRUE(s.engine.hello_sweeps.empty());

  // A new walk from the front; other watermarks over the same origins go on
  // with it, while a map with one origin more is another walk.
  EXPECT_EQ(wants_to(s.receive(kHelloP, hello(map)), kHelloP), wants_of_range(span(0, 15)));
  EXPECT_EQ(wants_to(s.receive(kHelloP, hello(level_map(ids, 9))), kHelloP), wants_of_range(span(16, 31)));
  Watermarks wider = map;
  wider[numbered_device(100)] = 5;
  WantList from_front = wants_of_range(span(0, 15));
  EXPECT_EQ(wants_to(s.receive(kHelloP, hello(wider)), kHelloP), from_front);
  EXPECT_EQ(s.engine.hello_sweeps.size(), 2u);
  EXPECT_EQ(sweep_cursor(s, kHelloP, map), ids[31]);
  EXPECT_EQ(sweep_cursor(s, kHelloP, wider), ids[15]);
}

TEST(EngineHelloSweep, SeventyLevelOriginsAreExaminedSixtyFourPerHello) {
  EngineSpace s;
  const std::vector<std::string> ids = origins(70);
  fill_log(s, ids, 1);
  const Watermarks level = level_map(ids, 1);

  Outputs first = s.receive(kHelloP, hello(level));
  EXPECT_TRUE(wants_to(first, kHelloP).empty()) << describe(first);
  EXPECT_EQ(sweep_cursor(s, kHelloP, level), ids[63]);

  // The next walk takes the last six, wraps, and stops at the 64th origin
  // examined: of the two origins the peer now leads on, only the first is
  // reached.
  Watermarks two_ahead = level;
  two_ahead[ids[57]] = 2;
  two_ahead[ids[58]] = 2;
  EXPECT_EQ(wants_to(s.receive(kHelloP, hello(two_ahead)), kHelloP), (WantList{{ids[57], 2}}));
  EXPECT_TRUE(s.engine.hello_sweeps.empty());

  // Without a cursor the third starts at the front again.
  s.receive(kHelloP, hello(level));
  EXPECT_EQ(sweep_cursor(s, kHelloP, level), ids[63]);
}

TEST(EngineHelloSweep, FrozenAndQuarantinedOriginsAreSkippedButCountAgainstTheWalk) {
  EngineSpace s;
  const std::vector<std::string> ids = origins(70);
  fill_log(s, ids, 1);
  s.engine.frozen[ids[3]] = "分叉";
  s.engine.quarantined.insert(ids[5]);
  Watermarks map = level_map(ids, 1);
  for (int i : {2, 3, 5, 63, 64}) map[ids[static_cast<size_t>(i)]] = 4;

  EXPECT_EQ(wants_to(s.receive(kHelloP, hello(map)), kHelloP), (WantList{{ids[2], 2}, {ids[63], 2}}));
  EXPECT_EQ(sweep_cursor(s, kHelloP, map), ids[63]);
}

TEST(EngineHelloSweep, AnEmptyMapAsksNothingAndStartsNoWalk) {
  EngineSpace s;
  fill_log(s, origins(3), 1);
  Outputs outputs = s.receive(kHelloP, hello({}));
  EXPECT_EQ(outputs, (Outputs{out::ServeOps{kHelloP, Route::Relay}})) << describe(outputs);
  EXPECT_TRUE(s.engine.hello_sweeps.empty());
}

TEST(EngineHelloSweep, AFullWalkTableMakesRoomOnlyByDroppingWalksIdleFor256Ticks) {
  EngineSpace s;
  const std::vector<std::string> ids = origins(129);
  fill_log(s, ids, 1);
  const Watermarks level = level_map(ids, 1);
  for (int i = 0; i < 64; ++i) s.receive(numbered_device(1000 + i), hello(level));
  ASSERT_EQ(s.engine.hello_sweeps.size(), 64u);

  const std::string late = numbered_device(2000);
  s.engine.tick = 255;
  s.receive(late, hello(level));
  EXPECT_EQ(sweep_cursor(s, late, level), std::nullopt) << "no walk is old enough yet";
  // A walk already in the table goes on.
  const std::string first = numbered_device(1000);
  s.receive(first, hello(level));
  EXPECT_EQ(sweep_cursor(s, first, level), ids[127]);

  s.engine.tick = 256;
  s.receive(late, hello(level));
  EXPECT_EQ(s.engine.hello_sweeps.size(), 2u);
  EXPECT_EQ(sweep_cursor(s, late, level), ids[63]);
  EXPECT_EQ(sweep_cursor(s, first, level), ids[127]);
  const std::pair<std::string, uint64_t> key{late, engine::origins_fingerprint(level)};
  EXPECT_EQ(s.engine.hello_sweeps.at(key).stamp, 256u);
}

}  // namespace
}  // namespace quorvel::testing
