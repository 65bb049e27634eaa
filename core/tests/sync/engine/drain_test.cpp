// Ordered application of buffered ops: strict origin order, stalls and
// their retries, local failures, the image bookkeeping, and the two
// defences (frozen origins, the poison breaker).
#include <gtest/gtest.h>

#include "replay/replay_expect.h"
#include "sync/engine/engine_space.h"

namespace quorvel::testing {
namespace {

using engine::EngineEvent;
using engine::Outputs;
namespace ev = engine::event;

// Reads the log in rowid order, which follows the order of insertion. Comparing the whole vector
// therefore checks when each op was applied, not just that it is there.
std::vector<int64_t> logged_seqs(EngineSpace& s, const std::string& origin) {
  std::vector<int64_t> seqs;
  auto stmt = must(s.space.conn.prepare(
      "SELECT origin_seq FROM oplog WHERE origin = ?1 ORDER BY rowid"));
  must_ok(stmt.bind(1, origin));
  while (must(stmt.step())) seqs.push_back(stmt.column_int64(0));
  return seqs;
}

// The ops come from one peer, so for a fresh peer ops[i] carries seq i + 1. Their item ids are
// built from consecutive characters: with count 7 and the default fill they run from 'A' to 'G',
// so no two creates meet on one item.
std::vector<replay::RemoteOp> item_creates(Peer& peer, int count, char first_fill = 'A') {
  std::vector<replay::RemoteOp> ops;
  for (int i = 0; i < count; ++i) {
    ops.push_back(peer.op("item", id_of(static_cast<char>(first_fill + i)), "create",
                          item_create()));
  }
  return ops;
}

TEST(EngineDrain, AppliesBufferedOpsInOriginOrderOnceTheyAreContiguous) {
  EngineSpace s;
  Peer peer('A');
  auto ops = item_creates(peer, 7);
  // The braces build the frame from an iterator range: ops[0] to ops[3], which are seqs 1 to 4.
  // They leave the watermark at 4, so the next op that can apply is seq 5.
  s.frame({ops.begin(), ops.begin() + 4});
  ASSERT_EQ(s.watermark_of(peer.device), 4);

  // 7 and 6 come first and wait; 5 makes all three contiguous.
  EXPECT_TRUE(events_of(s.frame({ops[6]})).empty());
  EXPECT_TRUE(events_of(s.frame({ops[5]})).empty());
  // Buffering must not move the watermark: seqs 6 and 7 are held in the slot's pending ops, and 5
  // is still the gap.
  EXPECT_EQ(s.watermark_of(peer.device), 4);
  ASSERT_EQ(s.engine.slots.at(peer.device).pending.size(), 2u);

  // ops[4] is seq 5. One drain has to apply it and then go on through the buffered 6 and 7,
  // without a further frame to start it.
  Outputs outputs = s.frame({ops[4]});
  EXPECT_TRUE(events_of(outputs).empty()) << describe(outputs);
  EXPECT_EQ(logged_seqs(s, peer.device), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // A slot lasts as long as its origin has something waiting. Once pending is empty the slot is
  // gone, which is why the tests use empty slots as the sign of a finished drain.
  EXPECT_TRUE(s.engine.slots.empty());
}

TEST(EngineDrain, AStalledOpWaitsForItsDependencyFromAnotherOrigin) {
  EngineSpace s;
  Peer a('A');
  Peer b('B');
  const std::string column = id_of('C');
  const std::string item = id_of('E');
  // A's item stands in a column that B creates; B's frame comes second.
  auto in_column = a.op("item", item, "create", item_create(column));
  auto column_op = b.op("board_column", column, "create", column_create());

  Outputs first = s.frame({in_column});
  auto events = events_of(first);
  ASSERT_EQ(events.size(), 1u) << describe(first);
  const auto& stalled = std::get<ev::OriginStalled>(events[0]);
  EXPECT_EQ(stalled.origin, a.device);
  // rfind with position 0 is a prefix test. It fixes the kind of stall and the item concerned, and
  // leaves the rest of the reason open.
  EXPECT_EQ(stalled.reason.rfind("回放依赖未到:item " + item, 0), 0u) << stalled.reason;
  EXPECT_EQ(s.engine.suspended_count(), 1u);
  // The stalled op has left no row in the log, so its retry starts from nothing.
  EXPECT_EQ(s.op_count(), 0);

  // Progress of another origin retries the stalled one; the same reason
  // is not reported twice.
  Peer c('D');
  // C's item needs no column and applies at once. That is the progress which makes the drain try
  // A's op again.
  Outputs unrelated = s.frame({c.op("item", id_of('F'), "create", item_create())});
  EXPECT_TRUE(events_of(unrelated).empty()) << describe(unrelated);
  EXPECT_EQ(s.engine.suspended_count(), 1u);

  // A reason other than the one last reported is reported again.
  s.engine.slots.at(a.device).reported = "早先的另一条原因";
  // The cause is unchanged, but the text planted in the slot differs from it, so the retry reports
  // the true reason once more. The comparison is with the last reported text, not with a flag that
  // something was reported.
  Outputs retried = s.frame({c.op("item", id_of('G'), "create", item_create())});
  EXPECT_EQ(events_of(retried), (std::vector<EngineEvent>{ev::OriginStalled{a.device, stalled.reason}}))
      << describe(retried);

  // The column arrives: B applies, and A's item follows in the next pass
  // of the same drain.
  Outputs released = s.frame({column_op});
  EXPECT_TRUE(events_of(released).empty()) << describe(released);
  EXPECT_EQ(s.watermark_of(a.device), 1);
  EXPECT_EQ(s.watermark_of(b.device), 1);
  EXPECT_EQ(s.engine.suspended_count(), 0u);
  EXPECT_TRUE(s.engine.slots.empty());
}

TEST(EngineDrain, ALocalFailureKeepsTheOpAndIsRetriedByTheNextDrain) {
  EngineSpace s;
  Peer peer('A');
  auto ops = item_creates(peer, 2);
  // SQLite refuses writes on this connection while query_only is set. Applying an op then fails
  // because of the local database, through no fault of the op or its origin.
  must_exec(s.space.conn, "PRAGMA query_only = 1");
  Outputs outputs;
  // The message goes to the engine directly because the failed result itself is examined here,
  // while frame hands back just the outputs.
  auto result = s.engine.on_msg(s.space.conn, s.space.clock, peer.device, engine::Route::Relay,
                                engine::Msg{engine::Msg::Ops{peer.device, ops}}, outputs);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("readonly"), std::string::npos) << result.error().message;
  EXPECT_EQ(s.engine.slots.at(peer.device).pending.size(), 2u);
  // A local failure must not be blamed on the sender. A quarantine here would punish the origin
  // for this device's own database.
  EXPECT_TRUE(s.engine.quarantined.empty());

  must_exec(s.space.conn, "PRAGMA query_only = 0");
  Outputs again;
  // No frame is sent again: the two ops kept in the slot are enough for the drain to reach
  // watermark 2.
  must_ok(s.engine.drain(s.space.conn, s.space.clock, again));
  EXPECT_EQ(s.watermark_of(peer.device), 2);
  EXPECT_TRUE(s.engine.slots.empty());
}

// A fork of `origin`: seq 2 waits for seq 1, then a seq 3 whose HLC is
// older than seq 2's arrives.
void fork_origin(EngineSpace& s, Peer& peer, Outputs* outputs = nullptr) {
  // Starting at 2 leaves seq 1 missing for good, so seq 2 stays buffered and is there to be
  // compared when seq 3 arrives with a wall time 10 ms earlier.
  peer.next_seq = 2;
  auto second = peer.op("item", id_of('E'), "create", item_create());
  auto third = peer.op_at(peer.wall_ms - 10, "item", id_of('F'), "create", item_create());
  s.frame({second});
  Outputs out = s.frame({third});
  if (outputs != nullptr) *outputs = std::move(out);
}

TEST(EngineDrain, TheSeventeenthForkTripsTheBreakerInsteadOfFreezing) {
  EngineSpace s;
  // Eighteen distinct devices: indexes 0 to 15 fill the frozen set, 16 trips the breaker, and 17
  // is used once it has tripped.
  const std::string fillers = "0123456789ABCDEFGH";
  for (size_t i = 0; i < 16; ++i) {
    Peer peer(fillers[i]);
    Outputs outputs;
    fork_origin(s, peer, &outputs);
    ASSERT_EQ(events_of(outputs).size(), 1u) << describe(outputs);
    EXPECT_TRUE(std::holds_alternative<ev::OriginFrozen>(events_of(outputs)[0]));
  }
  ASSERT_EQ(s.engine.frozen.size(), 16u);
  ASSERT_FALSE(s.engine.breaker);

  Peer seventeenth(fillers[16]);
  Outputs outputs;
  fork_origin(s, seventeenth, &outputs);
  const std::string reason =
      "冻结 origin 数达上限 16(分叉风暴/伪造 origin):此后拒收一切尚未冻结/隔离在册的 origin 的帧";
  // Exactly one event is expected, so the origin that trips the breaker is not reported as frozen
  // too.
  EXPECT_EQ(events_of(outputs), (std::vector<EngineEvent>{ev::BreakerTripped{reason}}))
      << describe(outputs);
  EXPECT_EQ(s.engine.breaker, std::optional<std::string>(reason));
  EXPECT_FALSE(s.engine.frozen.contains(seventeenth.device));
  EXPECT_FALSE(s.engine.slots.contains(seventeenth.device));
  // The reason is also stored in the database. The rebuilt engine below can take it from there,
  // while the frozen set does not survive the rebuild.
  EXPECT_EQ(must(clock::meta_get(s.space.conn, "poison_breaker")), std::optional<std::string>(reason));

  // Past that, freezing only drops the slot: no event, no entry.
  const std::string eighteenth = device_id(fillers[17]);
  // Indexing creates an empty slot, so that freeze has something to drop.
  s.engine.slots[eighteenth];
  Outputs later;
  must_ok(s.engine.freeze(s.space.conn, eighteenth, "又一个分叉", later));
  EXPECT_TRUE(later.empty()) << describe(later);
  EXPECT_FALSE(s.engine.slots.contains(eighteenth));
  EXPECT_EQ(s.engine.frozen.size(), 16u);

  // A rebuilt engine starts with the breaker tripped and nothing frozen.
  s.rebuild();
  EXPECT_EQ(s.engine.breaker, std::optional<std::string>(reason));
  EXPECT_TRUE(s.engine.frozen.empty());
}

TEST(EngineDrain, TrippingATrippedBreakerKeepsTheFirstReason) {
  EngineSpace s;
  Outputs first;
  must_ok(s.engine.trip_breaker(s.space.conn, "第一条", first));
  EXPECT_EQ(events_of(first), (std::vector<EngineEvent>{ev::BreakerTripped{"第一条"}}));
  // Fresh outputs, so that the event of the first trip cannot be mistaken for one of the second.
  Outputs second;
  must_ok(s.engine.trip_breaker(s.space.conn, "第二条", second));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(s.engine.breaker, std::optional<std::string>("第一条"));
  EXPECT_EQ(must(clock::meta_get(s.space.conn, "poison_breaker")),
            std::optional<std::string>("第一条"));
}

// The op describes the image without carrying its bytes, so applying it leaves an image still to
// be fetched. The digest is a filler of the right length for SHA-256 in hex, since no bytes are
// ever checked against it here.
nlohmann::json image_add(const std::string& item, int seq) {
  return {{"item_id", item},
          {"seq", seq},
          {"mime", "image/png"},
          {"bytes", 3},
          {"sha256", std::string(64, 'a')}};
}

TEST(EngineDrain, AppliedImageOpsKeepTheWantedImagesInStep) {
  const std::string item = id_of('E');
  const std::string image = id_of('F');
  const std::string other = id_of('G');
  struct Case {
    const char* name;
    bool blobs_off;
    bool tombstone_first;  // the image's tombstone is in the log before its add
    std::set<std::string> wanted;
  };
  const Case cases[] = {
      {"bytes missing: wanted", false, false, {image}},
      {"blobs off: never wanted", true, false, {}},
      {"already tombstoned: not wanted", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s(c.blobs_off);
    Peer a('A');
    Peer b('B');
    s.frame({a.op("item", item, "create", item_create())});
    // The tombstone comes from B, an origin with its own numbering, so it can apply ahead of A's
    // add without leaving a gap in A's seqs.
    if (c.tombstone_first) s.frame({b.op("image", image, "image_tombstone", {{"item_id", item}})});
    s.frame({a.op("image", image, "image_add", image_add(item, 1))});
    EXPECT_EQ(s.engine.missing_images, c.wanted);
    EXPECT_TRUE(s.engine.quarantined.empty());
  }

  // An image tombstone, and the tombstone of the item, stop the wanting.
  EngineSpace s;
  Peer a('A');
  s.frame({a.op("item", item, "create", item_create()),
           a.op("image", image, "image_add", image_add(item, 1)),
           a.op("image", other, "image_add", image_add(item, 2))});
  ASSERT_EQ(s.engine.missing_images, (std::set<std::string>{image, other}));
  // The pull and the failed source are planted by hand. Without them the empty checks at the end
  // would pass even if the clean-up did nothing.
  s.engine.pulls[other] = engine::Pull{};
  s.engine.failed_sources[other] = {{device_id('B'), engine::Route::Lan}};
  s.frame({a.op("image", image, "image_tombstone", {{"item_id", item}})});
  EXPECT_EQ(s.engine.missing_images, std::set<std::string>{other});
  // The second image has no tombstone of its own. Deleting its item must find it and clear its
  // want, its pull and its failed sources together.
  s.frame({a.op("item", item, "tombstone", nlohmann::json::object())});
  EXPECT_TRUE(s.engine.missing_images.empty());
  EXPECT_TRUE(s.engine.pulls.empty());
  EXPECT_TRUE(s.engine.failed_sources.empty());
}

TEST(EngineDrain, ASpaceOpThatAppliesTellsThePages) {
  EngineSpace s;
  Peer a('A');
  Outputs outputs = s.frame({a.op("space", "profile", "set_field", set_field("name", "新名字"))});
  EXPECT_EQ(events_of(outputs), (std::vector<EngineEvent>{ev::SpaceChanged{}})) << describe(outputs);
  // Losing to a newer name is no change of the space.
  Outputs older = s.frame({a.op_at(a.wall_ms - 100, "space", "profile", "set_field",
                                   set_field("name", "旧名字"))});
  // Just SpaceChanged is ruled out; other events in these outputs do not fail the test.
  for (const auto& event : events_of(older)) {
    EXPECT_FALSE(std::holds_alternative<ev::SpaceChanged>(event)) << describe(older);
  }
}

TEST(EngineDrain, PoisonStatusListsQuarantinedOriginsInByteOrder) {
  EngineSpace s;
  // Filled directly and out of order, so the sorted result does not depend on how the origins came
  // to be quarantined.
  s.engine.quarantined = {device_id('C'), device_id('A'), device_id('B')};
  EXPECT_EQ(s.engine.poison_status().quarantined,
            (std::vector<std::string>{device_id('A'), device_id('B'), device_id('C')}));
}

}  // namespace
}  // namespace quorvel::testing
