// The route table and the route events: which image pulls each event drops
// and wants again, what it does to the legs, the cool-downs that the ticks
// end, the relay session's start, and the relay's online reports for op
// serving.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "clock/ulid.h"
#include "notes/ideas.h"
#include "replay/replay_expect.h"
#include "sync/engine/engine_space.h"

namespace quorvel::testing {
namespace {

using engine::Msg;
using engine::Output;
using engine::Outputs;
using engine::Route;
namespace ev = engine::event;
namespace out = engine::output;
namespace serve = sync::ops_serve;

// Transfer name and expected count are the same for every pull built here, so two pulls differ in
// peer, route and generation alone, the three things the route events pick pulls by. The
// generation is a relay session number on the relay leg and a link number on the LAN leg.
engine::Pull pull_over(const std::string& peer, Route route, uint64_t generation) {
  engine::Pull pull;
  pull.peer = peer;
  pull.transfer = "T";
  pull.generation = generation;
  pull.expected = 3;
  pull.route = route;
  return pull;
}

// What every re-wanted image becomes: a BlobWant to every device, by mail,
// the router picking the leg.
Outputs blob_wants(const std::vector<std::string>& images) {
  // Order counts, because the tests compare whole Outputs lists with ==. No images gives an empty
  // list, so a case that drops nothing can go through this helper as well.
  Outputs outputs;
  for (const auto& image : images) {
    outputs.push_back(out::Send{"*", Msg{Msg::BlobWant{image}}, false, std::nullopt});
  }
  return outputs;
}

// Every entry of the route table as "peer route up N|down [deadline D]", in
// text order.
std::vector<std::string> route_rows(const engine::Engine& e) {
  std::vector<std::string> rows;
  for (const auto& [pair, state] : e.routes) {
    // A down leg prints no generation, so a row can't show which number it last had. The deadline
    // below is added for up and down legs alike, as a leg can be up while its cool-down still
    // runs: "Relay up 1 deadline 10".
    std::string row = fmt::format("{} {} {}", pair.first, engine::route_name(pair.second),
                                  state.up ? fmt::format("up {}", state.generation) : "down");
    if (state.deadline) row += fmt::format(" deadline {}", *state.deadline);
    rows.push_back(std::move(row));
  }
  // Sorting by text puts a peer's Lan row ahead of its Relay row, and the expected lists in the
  // tests are written in that order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The ids come out in the map's own order, which is the order the expected lists use.
std::vector<std::string> pull_ids(const engine::Engine& e) {
  std::vector<std::string> ids;
  for (const auto& entry : e.pulls) ids.push_back(entry.first);
  return ids;
}

// Builds an expected row in the format of route_rows; the text after the peer must match it
// character for character, deadline included.
std::string row(const std::string& peer, const char* rest) { return peer + " " + rest; }

// Breaks every read of the op log until the returned guard goes.
struct LogAway {
  // The guard keeps a reference, so the connection has to outlive it. The tests put it in an inner
  // block, so that the table has its name back before they check the engine's state.
  explicit LogAway(db::Connection& connection) : conn(connection) {
    must_exec(conn, "ALTER TABLE oplog RENAME TO oplog_away");
  }
  // EXPECT and not ASSERT: gtest's fatal assertions return from the function, which a destructor
  // does not allow. A failed rename back still fails the test.
  ~LogAway() { EXPECT_TRUE(conn.execute("ALTER TABLE oplog_away RENAME TO oplog").ok()); }
  db::Connection& conn;
};

const std::string kP = device_id('P');
const std::string kQ = device_id('Q');
const std::string kR = device_id('R');

// Two peers with both legs up, in relay session 1, and a third whose relay
// leg is cooling down; six pulls over the legs, some of older links.
void two_peers_pulling(EngineSpace& s) {
  // The function returns void because ASSERT_ macros need that. A failure here leaves just this
  // helper, and the calling test goes on.
  engine::Engine& e = s.engine;
  // relay_sessions is the count that numbers are drawn from, relay_session the number now current.
  // Both are set by hand, so no session start runs and no Hello or op serving gets mixed into the
  // setup.
  e.relay_sessions = 1;
  e.relay_session = 1;
  // The legs go up before any pull is entered. Done the other way round, marking relay session 1
  // up would already drop pull 2, which belongs to session 0, and the returned list would not be
  // empty.
  ASSERT_TRUE(e.mark_route_up(kP, Route::Relay, 1).empty());
  ASSERT_TRUE(e.mark_route_up(kP, Route::Lan, 5).empty());
  ASSERT_TRUE(e.mark_route_up(kQ, Route::Relay, 1).empty());
  ASSERT_TRUE(e.mark_route_up(kQ, Route::Lan, 7).empty());
  // Asking for a leg that has no entry creates one that is down, so this one line yields the row
  // "Relay down deadline 10".
  e.route_mut(kR, Route::Relay).deadline = 10;
  e.pulls[id_of('1')] = pull_over(kP, Route::Relay, 1);
  e.pulls[id_of('2')] = pull_over(kP, Route::Relay, 0);  // of an earlier session
  e.pulls[id_of('3')] = pull_over(kP, Route::Lan, 5);
  e.pulls[id_of('4')] = pull_over(kP, Route::Lan, 4);  // of an earlier link
  e.pulls[id_of('5')] = pull_over(kQ, Route::Relay, 1);
  e.pulls[id_of('6')] = pull_over(kQ, Route::Lan, 7);
  ASSERT_TRUE(e.missing_images.empty());
}

// Each case starts from the same fixture and names the pulls its event must drop; what is kept,
// wanted again and sent is worked out from that one list.
TEST(EngineRoutes, EachEventDropsItsPullsChangesItsLegAndWantsTheImagesAgain) {
  const std::vector<std::string> all_up = {
      row(kP, "Lan up 5"), row(kP, "Relay up 1"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
      row(kR, "Relay down deadline 10")};
  struct Case {
    const char* name;
    std::function<Outputs(engine::Engine&)> event;
    std::vector<char> invalidated;  // fills of the image ids, in map order
    std::vector<std::string> routes_after;
    // The default suits the events that leave the session alone; the later-session case and the
    // session end override it.
    std::optional<uint64_t> relay_session_after = 1;
  };
  const Case cases[] = {
      {"relay leg up again in its session", [](engine::Engine& e) {
         // mark_route_up returns image ids, not outputs, so they are wrapped to fit the event's
         // type. Pull 2 goes because its generation 0 differs from 1; pull 1 matches and stays.
         return blob_wants(e.mark_route_up(kP, Route::Relay, 1));
       },
       {'2'}, all_up},
      {"relay leg up under a new number", [](engine::Engine& e) {
         // With the leg now at 2, neither generation 1 nor 0 matches, so both relay pulls of this
         // peer go. Its LAN pulls and the other peer's relay pull are untouched.
         return blob_wants(e.mark_route_up(kP, Route::Relay, 2));
       },
       {'1', '2'},
       {row(kP, "Lan up 5"), row(kP, "Relay up 2"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
        row(kR, "Relay down deadline 10")}},
      {"relay reports the peer online", [](engine::Engine& e) { return e.on_relay_peer_up(kP); },
       {'2'}, all_up},
      {"relay reports the peer online in a later session", [](engine::Engine& e) {
         // on_relay_peer_up takes the leg's generation from relay_session, so changing that field
         // alone turns the same report into a leg under number 3. relay_sessions stays at 1, as
         // the check at the end of the loop expects.
         e.relay_session = 3;
         return e.on_relay_peer_up(kP);
       },
       {'1', '2'},
       {row(kP, "Lan up 5"), row(kP, "Relay up 3"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
        row(kR, "Relay down deadline 10")},
       3},
      {"relay reports a cooling peer online", [](engine::Engine& e) {
         // Being reported online raises the leg but does not end the cool-down: the row goes from
         // "down deadline 10" to "up 1 deadline 10".
         return e.on_relay_peer_up(kR);
       },
       {},
       {row(kP, "Lan up 5"), row(kP, "Relay up 1"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
        row(kR, "Relay up 1 deadline 10")}},
      {"relay reports the peer offline", [](engine::Engine& e) { return e.on_relay_peer_down(kP); },
       {'1', '2'},
       {row(kP, "Lan up 5"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
        row(kR, "Relay down deadline 10")}},
      {"the LAN link ends", [](engine::Engine& e) { return e.on_lan_link_down(kP, 5); },
       {'3'},
       {row(kP, "Relay up 1"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
        row(kR, "Relay down deadline 10")}},
      {"an older LAN link ends", [](engine::Engine& e) { return e.on_lan_link_down(kP, 4); },
       {'4'}, all_up},
      {"a LAN link that never came up ends", [](engine::Engine& e) {
         // Link 9 matches neither the leg's generation 5 nor a pull, so nothing moves.
         // on_lan_link_down goes by the link number, while on_lan_leg_missing in the next case
         // takes the peer's LAN pulls whatever their generation.
         return e.on_lan_link_down(kP, 9);
       },
       {}, all_up},
      {"the LAN leg is missing", [](engine::Engine& e) { return e.on_lan_leg_missing(kP); },
       {'3', '4'},
       {row(kP, "Relay up 1"), row(kQ, "Lan up 7"), row(kQ, "Relay up 1"),
        row(kR, "Relay down deadline 10")}},
      {"the relay session ends", [](engine::Engine& e) { return e.on_relay_session_down(); },
       {'1', '2', '5'},
       {row(kP, "Lan up 5"), row(kQ, "Lan up 7"), row(kR, "Relay down deadline 10")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events change the engine in place, so each case needs a fresh space.
    EngineSpace s;
    two_peers_pulling(s);
    std::vector<std::string> expected_ids;
    for (char fill : c.invalidated) expected_ids.push_back(id_of(fill));
    std::vector<std::string> kept;
    // The kept pulls are the rest of the six fixture pulls; a pull added to two_peers_pulling has
    // to be added to this string too.
    for (char fill : std::string("123456")) {
      if (std::find(c.invalidated.begin(), c.invalidated.end(), fill) == c.invalidated.end()) {
        kept.push_back(id_of(fill));
      }
    }

    Outputs outputs = c.event(s.engine);
    EXPECT_EQ(outputs, blob_wants(expected_ids)) << describe(outputs);
    // The dropped images must be recorded as missing as well as asked for, since a BlobWant alone
    // would leave the engine with no note that it still lacks them.
    EXPECT_EQ(s.engine.missing_images,
              std::set<std::string>(expected_ids.begin(), expected_ids.end()));
    EXPECT_EQ(pull_ids(s.engine), kept);
    EXPECT_EQ(route_rows(s.engine), c.routes_after);
    EXPECT_EQ(s.engine.relay_session, c.relay_session_after);
    EXPECT_EQ(s.engine.relay_sessions, 1u);
  }
}

// Closing a link is matched by number, so a late close of link 4 can't take down link 5. Without
// that, a reconnect whose old socket closes last would leave the peer without a LAN leg.
TEST(EngineRoutes, AnOlderLanLinkGoingDownLeavesTheNewerOneUp) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  ASSERT_TRUE(e.mark_route_up(kP, Route::Lan, 4).empty());
  e.pulls[id_of('1')] = pull_over(kP, Route::Lan, 4);
  // The link is replaced: the pull over the old one is wanted again.
  EXPECT_EQ(e.mark_route_up(kP, Route::Lan, 5), std::vector<std::string>{id_of('1')});
  e.pulls[id_of('2')] = pull_over(kP, Route::Lan, 5);
  e.pulls[id_of('3')] = pull_over(kP, Route::Lan, 4);  // started just before the switch

  // The old link's close comes late: its pull goes, the new leg stays.
  Outputs late = e.on_lan_link_down(kP, 4);
  EXPECT_EQ(late, blob_wants({id_of('3')})) << describe(late);
  EXPECT_EQ(e.route_up_generation(kP, Route::Lan), std::optional<uint64_t>(5));
  EXPECT_EQ(pull_ids(e), std::vector<std::string>{id_of('2')});
  // Backfill over LAN holds because the newer LAN leg is up and no relay leg reaches this peer.
  EXPECT_TRUE(e.lan_backfill(kP));

  Outputs current = e.on_lan_link_down(kP, 5);
  EXPECT_EQ(current, blob_wants({id_of('2')})) << describe(current);
  EXPECT_EQ(e.route_up_generation(kP, Route::Lan), std::nullopt);
  // With no cool-down to remember, a leg that goes down loses its entry altogether.
  EXPECT_TRUE(e.routes.empty());
  EXPECT_EQ(e.missing_images, (std::set<std::string>{id_of('1'), id_of('2'), id_of('3')}));
}

TEST(EngineRoutes, ALanLinkUpWantsTheOlderLinksImagesThenSendsAHello) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  // Gives the op log an own op, so that the Hello has a real watermark to report for this device.
  must(notes::capture(s.space.conn, s.space.clock, "本机的灵感"));
  ASSERT_TRUE(e.mark_route_up(kP, Route::Lan, 5).empty());
  e.pulls[id_of('1')] = pull_over(kP, Route::Lan, 5);
  // A relay pull with no relay leg in the table: a LAN link coming up must leave it alone, and it
  // is still there at the end.
  e.pulls[id_of('2')] = pull_over(kP, Route::Relay, 1);

  const Msg hello{Msg::Hello{{{e.device_id, s.watermark_of(e.device_id)}},
                             std::nullopt,
                             std::vector<std::string>{"board_columns_v1"}}};
  const Output hello_to_p = out::Send{kP, hello, false, Route::Lan};

  // The same link reported again keeps its pull.
  Outputs same = must(e.on_lan_link_up(s.space.conn, kP, 5));
  // The Hello goes out again even though the link number is unchanged; just the dropping of pulls
  // depends on the number.
  EXPECT_EQ(same, Outputs{hello_to_p}) << describe(same);
  EXPECT_EQ(pull_ids(e), (std::vector<std::string>{id_of('1'), id_of('2')}));

  // A new link: the old link's pull is wanted again before the Hello.
  e.pulls[id_of('3')] = pull_over(kP, Route::Lan, 5);
  Outputs renewed = must(e.on_lan_link_up(s.space.conn, kP, 6));
  // Pulls 1 and 3 both belong to link 5 and the leg is now at 6, so both are wanted again, ahead
  // of the Hello.
  Outputs expected = blob_wants({id_of('1'), id_of('3')});
  expected.push_back(hello_to_p);
  EXPECT_EQ(renewed, expected) << describe(renewed);
  EXPECT_EQ(pull_ids(e), std::vector<std::string>{id_of('2')});
  EXPECT_EQ(e.route_up_generation(kP, Route::Lan), std::optional<uint64_t>(6));

  // When the Hello can't be built, the leg and its pulls stay as they were.
  e.pulls[id_of('4')] = pull_over(kP, Route::Lan, 6);
  {
    LogAway away(s.space.conn);
    auto failed = e.on_lan_link_up(s.space.conn, kP, 7);
    EXPECT_FALSE(failed.ok());
  }
  EXPECT_EQ(e.route_up_generation(kP, Route::Lan), std::optional<uint64_t>(6));
  EXPECT_EQ(pull_ids(e), (std::vector<std::string>{id_of('2'), id_of('4')}));
  // Image 4 is absent: the failed call for link 7 must not have dropped the pull of link 6 on its
  // way to the error.
  EXPECT_EQ(e.missing_images, (std::set<std::string>{id_of('1'), id_of('3')}));
}

TEST(EngineRoutes, ACoolingLegKeepsItsEntryUntilTheTickReachesItsDeadline) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  const std::string a = id_of('A');
  const std::string b = id_of('B');
  ASSERT_TRUE(e.mark_route_up(kP, Route::Lan, 5).empty());
  ASSERT_TRUE(e.mark_route_up(kQ, Route::Relay, 1).empty());
  // Pulls failed over both legs: they cool down until ticks 10 and 12.
  e.route_mut(kP, Route::Lan).deadline = 10;
  e.route_mut(kQ, Route::Relay).deadline = 12;
  // Image a failed over both legs and b over the LAN leg alone, so the end of the LAN cool-down
  // has to shrink one entry and remove the other.
  e.failed_sources[a] = {{kP, Route::Lan}, {kQ, Route::Relay}};
  e.failed_sources[b] = {{kP, Route::Lan}};

  // Down, the leg keeps its entry (and its cool-down) but is not up; up
  // again under another link, the cool-down still runs.
  EXPECT_TRUE(e.on_lan_leg_missing(kP).empty());
  EXPECT_EQ(route_rows(e), (std::vector<std::string>{row(kP, "Lan down deadline 10"),
                                                     row(kQ, "Relay up 1 deadline 12")}));
  EXPECT_EQ(e.route_up_generation(kP, Route::Lan), std::nullopt);
  EXPECT_FALSE(e.lan_backfill(kP));
  EXPECT_TRUE(e.mark_route_up(kP, Route::Lan, 6).empty());
  EXPECT_EQ(e.routes.at({kP, Route::Lan}).deadline, std::optional<uint64_t>(10));
  EXPECT_EQ(e.route_up_generation(kP, Route::Lan), std::optional<uint64_t>(6));
  // Down once more, so that tick 10 meets a down leg and removes its entry; an up leg would keep
  // the entry and lose the deadline, as the relay leg does at tick 12.
  e.route_down(kP, Route::Lan);

  // These are ticks 1 to 9, one short of the first deadline. Nothing may change yet, and no tick
  // may put out anything.
  for (uint64_t t = 1; t < 10; ++t) {
    Outputs outputs = e.on_tick();
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
  }
  EXPECT_EQ(route_rows(e), (std::vector<std::string>{row(kP, "Lan down deadline 10"),
                                                     row(kQ, "Relay up 1 deadline 12")}));
  EXPECT_EQ(e.failed_sources.size(), 2u);

  // Tick 10: the down leg's entry goes, and it is no longer a failed
  // source; an image that only it failed leaves the table.
  EXPECT_TRUE(e.on_tick().empty());
  EXPECT_EQ(route_rows(e), std::vector<std::string>{row(kQ, "Relay up 1 deadline 12")});
  EXPECT_EQ(e.failed_sources,
            (std::map<std::string, std::set<engine::PeerRoute>>{{a, {{kQ, Route::Relay}}}}));

  // Tick 12: an up leg only loses its cool-down.
  e.on_tick();
  e.on_tick();
  EXPECT_EQ(route_rows(e), std::vector<std::string>{row(kQ, "Relay up 1")});
  EXPECT_TRUE(e.failed_sources.empty());
}

// With no current session there is no number to bring the relay leg up under, so the report is
// ignored: no leg appears, and pull 1 over the relay is not dropped.
TEST(EngineRoutes, APeerOnlineWithoutARelaySessionChangesNothing) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  ASSERT_TRUE(e.mark_route_up(kP, Route::Lan, 5).empty());
  e.pulls[id_of('1')] = pull_over(kP, Route::Relay, 0);
  e.pulls[id_of('2')] = pull_over(kP, Route::Lan, 5);

  Outputs outputs = e.on_relay_peer_up(kP);
  EXPECT_TRUE(outputs.empty()) << describe(outputs);
  EXPECT_EQ(route_rows(e), std::vector<std::string>{row(kP, "Lan up 5")});
  EXPECT_EQ(pull_ids(e), (std::vector<std::string>{id_of('1'), id_of('2')}));
  EXPECT_TRUE(e.missing_images.empty());
}

// A peer is named when its LAN leg is up and its relay leg is not. An entry that exists only for a
// cool-down counts as not up, on either leg.
TEST(EngineRoutes, LanBackfillNamesEachPeerTheRelayDoesNotReachOnce) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  const std::string both = device_id('B');
  const std::string lan_only = device_id('L');
  const std::string relay_only = device_id('R');
  const std::string lan_cooling = device_id('C');   // LAN leg down, still cooling
  const std::string relay_cooling = device_id('D');  // relay leg down, still cooling
  e.mark_route_up(both, Route::Relay, 1);
  e.mark_route_up(both, Route::Lan, 2);
  e.mark_route_up(lan_only, Route::Lan, 3);
  e.mark_route_up(relay_only, Route::Relay, 1);
  e.route_mut(lan_cooling, Route::Lan).deadline = 10;
  e.mark_route_up(relay_cooling, Route::Lan, 4);
  e.route_mut(relay_cooling, Route::Relay).deadline = 10;

  // D comes before L, the order of the ids and not of the calls above. D is listed although its
  // relay leg has an entry, since that leg is down.
  EXPECT_EQ(e.lan_backfill_peers(), (std::vector<std::string>{relay_cooling, lan_only}));
  EXPECT_FALSE(e.lan_backfill(both));
  EXPECT_TRUE(e.lan_backfill(lan_only));
  EXPECT_FALSE(e.lan_backfill(relay_only));
  EXPECT_FALSE(e.lan_backfill(lan_cooling));
  EXPECT_TRUE(e.lan_backfill(relay_cooling));
  EXPECT_FALSE(e.lan_backfill(device_id('U')));
}

// Copies out origin and first seq of each range queued for the "*" target, so nothing refers to
// the serving state once the lock object is gone. No such target gives an empty list.
std::vector<std::pair<std::string, int64_t>> broadcast_ranges(EngineSpace& s) {
  auto works = serve::lock_ops(*s.works);
  std::vector<std::pair<std::string, int64_t>> ranges;
  auto found = works->targets.find("*");
  if (found == works->targets.end()) return ranges;
  for (const auto& range : found->second.work.ranges) ranges.emplace_back(range.origin, range.from);
  return ranges;
}

TEST(EngineRoutes, ARelaySessionStartsFromAClearSlateAndAnnouncesItself) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  const std::string own = e.device_id;
  for (int i = 0; i < 3; ++i) must(notes::capture(s.space.conn, s.space.clock, "本机的灵感"));
  const int64_t own_seq = s.watermark_of(own);
  // The relay will be said to hold seq 1, so at least two more own ops are needed for a backlog to
  // serve.
  ASSERT_GE(own_seq, 3);

  // What the last session left behind.
  e.skew_noticed = true;
  e.breaker_refused = {device_id('X')};
  const std::string gap = device_id('G');
  e.slots[gap].wanted_from = 4;
  e.slots[gap].reported = "在等列";
  e.mark_route_up(kP, Route::Relay, 0);
  e.mark_route_up(kP, Route::Lan, 3);
  e.route_mut(kQ, Route::Relay).deadline = 10;  // cooling down, leg down
  e.pulls[id_of('1')] = pull_over(kP, Route::Relay, 0);
  e.pulls[id_of('2')] = pull_over(kP, Route::Lan, 3);
  // Generation 7 is above the number the new session gets. It is dropped all the same: a session
  // start clears relay pulls without comparing generations.
  e.pulls[id_of('3')] = pull_over(kQ, Route::Relay, 7);
  e.failed_sources[id_of('A')] = {{kP, Route::Relay}, {kQ, Route::Relay}};
  e.failed_sources[id_of('B')] = {{kP, Route::Relay}, {kP, Route::Lan}};

  // The relay recorded own ops up to seq 1 as pushed.
  Outputs outputs = must(e.on_relay_session_up(s.space.conn, 1));
  const Outputs expected = {
      out::Send{"*",
                Msg{Msg::Hello{{{own, own_seq}},
                               std::nullopt,
                               std::vector<std::string>{"board_columns_v1"}}},
                false, Route::Relay},
      out::ServeOps{std::nullopt, Route::Relay},
  };
  EXPECT_EQ(outputs, expected) << describe(outputs);
  // Serving starts one past what the relay has recorded: 1 + 1 = 2.
  EXPECT_EQ(broadcast_ranges(s), (std::vector<std::pair<std::string, int64_t>>{{own, 2}}));
  EXPECT_EQ(e.announced_seq, own_seq);
  EXPECT_EQ(e.settled_seq, own_seq);
  EXPECT_EQ(e.relay_session, std::optional<uint64_t>(1));
  EXPECT_FALSE(e.skew_noticed);
  EXPECT_TRUE(e.breaker_refused.empty());
  // The slot itself survives, or at() would throw; what is cleared is the request and the report
  // in it, so the new session can ask and report afresh.
  EXPECT_EQ(e.slots.at(gap).wanted_from, std::nullopt);
  EXPECT_EQ(e.slots.at(gap).reported, std::nullopt);
  // The relay pulls are dropped without a BlobWant of their own.
  EXPECT_EQ(pull_ids(e), std::vector<std::string>{id_of('2')});
  EXPECT_EQ(e.missing_images, (std::set<std::string>{id_of('1'), id_of('3')}));
  // The cooling relay entry of the other peer is gone as well, deadline included. That differs
  // from a session end, which keeps a cooling entry.
  EXPECT_EQ(route_rows(e), std::vector<std::string>{row(kP, "Lan up 3")});
  // Image A had relay sources alone and leaves the table; B keeps its LAN source, which a relay
  // session has no bearing on.
  EXPECT_EQ(e.failed_sources, (std::map<std::string, std::set<engine::PeerRoute>>{
                                  {id_of('B'), {{kP, Route::Lan}}}}));

  // Each session is numbered one higher, whether or not the last one ended.
  Outputs second = must(e.on_relay_session_up(s.space.conn, own_seq));
  EXPECT_EQ(second, Outputs{expected[0]}) << describe(second);
  EXPECT_EQ(e.relay_session, std::optional<uint64_t>(2));
  e.on_relay_session_down();
  EXPECT_EQ(e.relay_session, std::nullopt);
  must(e.on_relay_session_up(s.space.conn, own_seq));
  EXPECT_EQ(e.relay_session, std::optional<uint64_t>(3));
  EXPECT_EQ(e.relay_sessions, 3u);
  // No relay pulls are left to want again, so the report yields nothing and just raises the leg
  // under the current number, 3. Numbers are not reused after a session ends, so a pull of an
  // earlier session can't pass for a current one.
  EXPECT_EQ(e.on_relay_peer_up(kP), Outputs{});
  EXPECT_EQ(e.route_up_generation(kP, Route::Relay), std::optional<uint64_t>(3));
}

TEST(EngineRoutes, ARelaySessionThatCannotReadTheLogChangesNothing) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  e.skew_noticed = true;
  e.mark_route_up(kP, Route::Relay, 0);
  e.pulls[id_of('1')] = pull_over(kP, Route::Relay, 0);
  const int64_t announced = e.announced_seq;
  {
    LogAway away(s.space.conn);
    // The recorded seq is set above announced_seq, so a call that stored it before failing would
    // show up in the check below.
    EXPECT_FALSE(e.on_relay_session_up(s.space.conn, announced + 5).ok());
  }
  EXPECT_EQ(e.relay_session, std::nullopt);
  // A failed start uses up no session number, and the old relay leg and its pull stay for the next
  // attempt.
  EXPECT_EQ(e.relay_sessions, 0u);
  EXPECT_EQ(e.announced_seq, announced);
  EXPECT_TRUE(e.skew_noticed);
  EXPECT_EQ(route_rows(e), std::vector<std::string>{row(kP, "Relay up 0")});
  EXPECT_EQ(pull_ids(e), std::vector<std::string>{id_of('1')});
}

// 64 targets that all have work, so that the serving state can take in no
// other.
void routes_fill_with_busy_targets(EngineSpace& s) {
  auto works = serve::lock_ops(*s.works);
  // Each numbered device wants its own ops from seq 1, which gives its target work; a target that
  // still has work can't make room for a newcomer.
  for (int i = 0; i < static_cast<int>(serve::kMaxTargets); ++i) {
    const std::string peer = numbered_device(i);
    ASSERT_EQ(works->on_want(peer, peer, 1, 0).admit, serve::Admit::Ok);
  }
}

TEST(EngineRoutes, APeerOnlineReportRegistersItForServingOrSaysWhyNot) {
  // An output already in the list, to show that on_peer_online_ops appends and keeps what earlier
  // steps put there.
  const Output earlier = engine::event_output(ev::SpaceChanged{});
  struct Case {
    const char* name;
    std::string peer;
    bool full;
    Outputs appended;
    bool registered;
  };
  const std::string bad = "0aaaaaaaaaaaaaaaaaaaaaaaaa";
  const Case cases[] = {
      {"a canonical peer", kP, false, {}, true},
      {"a canonical peer with the table full", kP, true,
       {engine::event_output(ev::ServeNotice{
           fmt::format("与 {} 的对账的补齐请求被拒(同时对账的对端已达上限)", kP)})},
       false},
      // Server input: reported, and the session goes on.
      {"an id that is not canonical", bad, false,
       {engine::event_output(
           ev::MessageRefused{bad, fmt::format("服务端报的上线设备 id 形态不合规范:{}", bad)})},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    if (c.full) routes_fill_with_busy_targets(s);
    Outputs outputs{earlier};
    // The call has to succeed in the refused cases too: a refusal is told through an output, not
    // an error, so that one peer can't end the session.
    must_ok(s.engine.on_peer_online_ops(c.peer, outputs));
    Outputs expected{earlier};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(outputs, expected) << describe(outputs);
    // In both refused cases the peer must be missing from the targets, so the notice is not sent
    // for a peer that was taken in after all.
    EXPECT_EQ(serve::lock_ops(*s.works)->targets.contains(c.peer), c.registered);
  }
}

}  // namespace
}  // namespace quorvel::testing
