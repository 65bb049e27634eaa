// Op frames from peers, handed to the engine as the router hands them over:
// vetting of the frame as a whole, ops that come again, own ops coming
// back, buffering until an origin's ops are contiguous, forks against the
// log and the buffer, the slot limits, admission of frozen, parked and
// unknown origins under the breaker, and the clock checks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "db/text_column.h"
#include "notes/ideas.h"
#include "replay/apply.h"
#include "replay/replay_expect.h"
#include "sync/engine/engine_space.h"

namespace quorvel::testing {
namespace {

using engine::Outputs;
using replay::RemoteOp;
namespace ev = engine::event;

constexpr uint64_t kHourMs = 3'600'000;

// A peer writing as `device`, which need not be of the test alphabet.
Peer peer_as(const std::string& device) {
  // The device has to be replaced before the peer builds an op, because an op's HLC carries the
  // device as its suffix and vetting compares it with the frame's origin.
  Peer peer('A');
  peer.device = device;
  return peer;
}

// A fresh item id for each op keeps creations from meeting an existing row, so that what a test
// sees comes from seqs, ids and clocks and not from a failed apply.
RemoteOp new_item(Peer& peer, std::string_view content = "一条灵感") {
  return peer.op("item", clock::new_ulid(), "create", item_create("inbox", content));
}

// The ops have consecutive seqs. For a peer that has built nothing yet, index i holds seq i + 1,
// which the index arithmetic in the tests below relies on.
std::vector<RemoteOp> new_items(Peer& peer, size_t count) {
  std::vector<RemoteOp> ops;
  ops.reserve(count);
  for (size_t i = 0; i < count; ++i) ops.push_back(new_item(peer));
  return ops;
}

// Works on a copy, so the original op stays good for other cases. The peer is not involved either:
// a field can be broken without using up a seq.
template <class Change>
RemoteOp changed(RemoteOp op, Change change) {
  change(op);
  return op;
}

// Meant for comparing the complete outputs: a Want or any second event next to the expected one
// makes the test fail.
Outputs only(ev::MessageRefused refused) {
  return Outputs{engine::event_output(std::move(refused))};
}
Outputs only(ev::OriginFrozen frozen) { return Outputs{engine::event_output(std::move(frozen))}; }

// The origin_seqs of `origin` in the order their ops entered the log.
std::vector<int64_t> applied_seqs(db::Connection& conn, const std::string& origin) {
  // Sorting by rowid shows the order of insertion. Sorting by origin_seq would hide ops that were
  // applied out of order.
  auto stmt = must(conn.prepare("SELECT origin_seq FROM oplog WHERE origin = ?1 ORDER BY rowid"));
  must_ok(stmt.bind(1, origin));
  std::vector<int64_t> seqs;
  while (must(stmt.step())) seqs.push_back(stmt.column_int64(0));
  return seqs;
}

// An origin without a slot and a slot without ops both give an empty list, so tests that care
// about the slot itself look into slots directly.
std::vector<int64_t> buffered_seqs(const engine::Engine& engine, const std::string& origin) {
  std::vector<int64_t> seqs;
  auto slot = engine.slots.find(origin);
  if (slot == engine.slots.end()) return seqs;
  for (const auto& entry : slot->second.pending) seqs.push_back(entry.first);
  return seqs;
}

// Adds up the counters the slots keep and does not measure the ops again, so it shows the figure
// the engine itself works with.
uint64_t buffered_bytes(const engine::Engine& engine) {
  uint64_t total = 0;
  for (const auto& entry : engine.slots) total += entry.second.bytes;
  return total;
}

// Uses the engine's own measure of an op, so limits set from it can be exact to the byte.
uint64_t encoded_len(const std::vector<RemoteOp>& ops) {
  uint64_t total = 0;
  for (const auto& op : ops) total += engine::encoded_op_len(op);
  return total;
}

// Takes indexes from zero and leaves out the end: slice(ops, 4, 6) holds seqs 5 and 6.
std::vector<RemoteOp> slice(const std::vector<RemoteOp>& ops, size_t from, size_t to) {
  return std::vector<RemoteOp>(ops.begin() + static_cast<std::ptrdiff_t>(from),
                               ops.begin() + static_cast<std::ptrdiff_t>(to));
}

// ---------------------------------------------------------------- vetting

TEST(FrameVetting, TheFirstFailingCheckRefusesTheWholeFrame) {
  Peer a('A');
  Peer b('B');
  const std::string relay = device_id('C');
  const RemoteOp op1 = new_item(a);
  const RemoteOp op2 = new_item(a);
  Peer many('D');
  const std::vector<RemoteOp> too_many = new_items(many, 501);
  Peer ahead('E');
  // Thirty hours is past the one day at which a peer's clock is reported, so this frame would
  // leave a notice if it got as far as the clock check.
  ahead.wall_ms = must(clock::wall_now_ms()) + 30 * kHourMs;
  const RemoteOp ahead1 = new_item(ahead);
  const RemoteOp of_b = new_item(b);

  struct Case {
    std::string name;
    std::string origin;
    std::vector<RemoteOp> ops;
    std::string text;
  };
  // Keeps A's own device suffix, so that the order is all that is wrong with it.
  const std::string lower_hlc = hlc_text(a.wall_ms - 100, 0, a.device);
  // In most rows a good op comes first, which shows that one bad op costs the whole frame. Rows
  // that break two rules settle the order of the checks: in "seq falling" the HLC falls as well,
  // and the refusal must name the seq.
  const std::vector<Case> cases = {
      {"empty origin", "", {op1}, "ops 帧的 origin 为空"},
      {"no op", a.device, {}, "ops 帧不含任何 op"},
      {"501 ops", many.device, too_many, "ops 帧超长:501 条 > 上限 500"},
      {"HLC that does not parse",
       a.device,
       {op1, changed(op2, [](RemoteOp& op) { op.hlc = "0199a-不是时间"; })},
       "非法的 HLC 编码:0199a-不是时间"},
      {"HLC of another device",
       a.device,
       {op1, of_b},
       fmt::format("op {} 的 hlc 设备后缀 {} != 帧 origin {}(op 与 origin 的绑定不可破)",
                   of_b.op_id, b.device, a.device)},
      {"op id with a letter outside base 32",
       a.device,
       {op1, changed(op2, [](RemoteOp& op) { op.op_id = "0123456789ABCDEFGHJKMNPQRU"; })},
       "op_id 不是合法 ULID:0123456789ABCDEFGHJKMNPQRU"},
      {"op id one character short",
       a.device,
       {changed(op1, [](RemoteOp& op) { op.op_id = "0123456789ABCDEFGHJKMNPQR"; })},
       "op_id 不是合法 ULID:0123456789ABCDEFGHJKMNPQR"},
      {"op id checked before the order",
       a.device,
       {changed(op1,
                [](RemoteOp& op) {
                  op.op_id = "x";
                  // Wrong as well: the op before the first counts as seq 0, so a frame has to
                  // start at 1 or higher. The expected text names the op id, which must therefore
                  // be checked earlier.
                  op.origin_seq = 0;
                })},
       "op_id 不是合法 ULID:x"},
      {"op id repeated, all else different",
       a.device,
       {op1, changed(a.op("topic", id_of('T'), "create", topic_create()),
                     [&](RemoteOp& op) { op.op_id = op1.op_id; })},
       "op_id 帧内重复:" + op1.op_id},
      {"first op at seq 0",
       a.device,
       {changed(op1, [](RemoteOp& op) { op.origin_seq = 0; })},
       "帧内 origin_seq 未严格升序:0 之后是 0"},
      {"seq repeated",
       a.device,
       {op1, changed(op2, [](RemoteOp& op) { op.origin_seq = 1; })},
       "帧内 origin_seq 未严格升序:1 之后是 1"},
      {"seq falling (checked before the HLC)",
       a.device,
       {op2, op1},
       "帧内 origin_seq 未严格升序:2 之后是 1"},
      {"HLC repeated",
       a.device,
       {op1, changed(op2, [&](RemoteOp& op) { op.hlc = op1.hlc; })},
       fmt::format("帧内 HLC 未严格升序:{} 之后是 {}", op1.hlc, op1.hlc)},
      {"HLC falling",
       a.device,
       {op1, changed(op2, [&](RemoteOp& op) { op.hlc = lower_hlc; })},
       fmt::format("帧内 HLC 未严格升序:{} 之后是 {}", op1.hlc, lower_hlc)},
      // Vetting comes first: a refused frame far ahead tells nothing of
      // the peer's clock.
      {"a day ahead, op id repeated",
       ahead.device,
       {ahead1, changed(new_item(ahead), [&](RemoteOp& op) { op.op_id = ahead1.op_id; })},
       "op_id 帧内重复:" + ahead1.op_id},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new space for each case, so no earlier refusal or notice can influence the next one.
    EngineSpace s;
    Snapshot before = snapshot(s.space.conn);
    Outputs out = s.frame(relay, c.origin, c.ops);
    EXPECT_EQ(out, only(ev::MessageRefused{relay, c.text})) << describe(out);
    EXPECT_TRUE(snapshot(s.space.conn) == before) << "the refused frame changed the database";
    EXPECT_TRUE(s.engine.slots.empty());
    // The notice is given once, so a refused frame must not use it up.
    EXPECT_FALSE(s.engine.skew_noticed);
  }
}

TEST(FrameVetting, AFrameOfFiveHundredOpsIsTakenWhole) {
  EngineSpace s;
  Peer a('A');
  // The relay is not the origin: a frame may be passed on by another device, and that alone is no
  // ground for refusal. 500 ops is the largest frame allowed.
  Outputs out = s.frame(device_id('C'), a.device, new_items(a, 500));
  EXPECT_TRUE(events_of(out).empty()) << describe(out);
  EXPECT_EQ(s.watermark_of(a.device), 500);
  EXPECT_EQ(s.op_count(), 500);
  EXPECT_TRUE(s.engine.slots.empty());
}

// ------------------------------------------------------- ops seen before

TEST(Reception, OpsAppliedBeforeChangeNothingWhenTheyComeAgain) {
  EngineSpace s;
  Peer a('A');
  const std::vector<RemoteOp> ops = new_items(a, 3);
  s.frame(device_id('C'), a.device, ops);
  ASSERT_EQ(s.watermark_of(a.device), 3);

  Snapshot before = snapshot(s.space.conn);
  // The origin itself, the device that delivered the ops first and one not seen before: who
  // repeats the ops must make no difference.
  for (const std::string& relay : {a.device, device_id('C'), device_id('D')}) {
    SCOPED_TRACE(relay);
    Outputs out = s.frame(relay, a.device, ops);
    EXPECT_EQ(out, Outputs{}) << describe(out);
  }
  EXPECT_TRUE(snapshot(s.space.conn) == before) << "ops seen before changed the database";
  EXPECT_TRUE(s.engine.slots.empty());

  // A frame that overlaps the log applies only what is new.
  Outputs out = s.frame(device_id('C'), a.device, {ops[1], ops[2], new_item(a)});
  EXPECT_TRUE(events_of(out).empty()) << describe(out);
  // Seqs 2 and 3 came a second time in front of the new seq 4. Each appears once, so the repeats
  // were passed over and did not hold up the op behind them.
  EXPECT_EQ(applied_seqs(s.space.conn, a.device), (std::vector<int64_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------- own ops

// A space with two ops of its own, as a peer would echo them.
struct OwnOps : ::testing::Test {
  // The two captures write local ops, which are then read back from the log in the form a peer
  // would send. Seq 2 of the last one is checked because the cases below count from that
  // watermark.
  void SetUp() override {
    must(notes::capture(s.space.conn, s.space.clock, "甲"));
    must(notes::capture(s.space.conn, s.space.clock, "乙"));
    own = logged_remote_ops(s.space.conn);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_EQ(own[1].origin_seq, 2);
  }
  EngineSpace s;
  std::vector<RemoteOp> own;
};

TEST_F(OwnOps, OwnOpsEchoedUnchangedAreSilent) {
  Snapshot before = snapshot(s.space.conn);
  for (const std::string& relay : {s.engine.device_id, device_id('C')}) {
    SCOPED_TRACE(relay);
    // The second frame starts at seq 2: an echo need not begin with the first op.
    for (const auto& frame : {own, std::vector<RemoteOp>{own[1]}}) {
      Outputs out = s.frame(relay, s.engine.device_id, frame);
      EXPECT_EQ(out, Outputs{}) << describe(out);
    }
  }
  EXPECT_TRUE(snapshot(s.space.conn) == before);
  EXPECT_TRUE(s.engine.frozen.empty());
  EXPECT_TRUE(s.engine.slots.empty());
}

TEST_F(OwnOps, AnOwnOpTheLogDoesNotHoldFreezesTheOwnOrigin) {
  // The engine's own id serves as the frame's origin below, which is what makes these ops count as
  // its own.
  const std::string& me = s.engine.device_id;
  // One millisecond after the newest own op, so the unknown op is in order by clock as well as by
  // seq. Being absent from the log is the only thing wrong with it.
  const uint64_t later_ms = must(clock::Hlc::parse(own[1].hlc)).wall_ms + 1;
  const RemoteOp beyond =
      remote_op("item", clock::new_ulid(), "create", item_create(), hlc_text(later_ms, 0, me), 3);
  // Id, seq and HLC stay those of the logged op, so the difference can be found only by comparing
  // the content.
  const RemoteOp edited = changed(own[1], [](RemoteOp& op) { op.payload["content"] = "改过"; });
  // The reverse case: seq, HLC and content are those of the logged op, but the log holds another
  // id at that place.
  const RemoteOp renamed = changed(own[1], [](RemoteOp& op) { op.op_id = clock::new_ulid(); });

  struct Case {
    std::string name;
    std::vector<RemoteOp> frame;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"beyond the own watermark",
       {own[0], own[1], beyond},
       "收到本机 origin 的未知 op(seq 3 > 水位 2):本机身份曾被回滚或克隆"},
      {"logged op with another payload",
       {own[0], edited},
       fmt::format("本机 origin 分叉:对端持有的 op {}(seq 2)与本机日志不符(本机身份曾被回滚或克隆)",
                   own[1].op_id)},
      {"another op at a logged seq",
       {renamed},
       fmt::format("本机 origin 分叉:对端持有的 op {}(seq 2)与本机日志不符(本机身份曾被回滚或克隆)",
                   renamed.op_id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine. Frames of a frozen origin are dropped without a word, so without
    // this the second case would get no event.
    s.engine.frozen.clear();
    Snapshot before = snapshot(s.space.conn);
    Outputs out = s.frame(device_id('C'), me, c.frame);
    EXPECT_EQ(out, only(ev::OriginFrozen{me, c.text})) << describe(out);
    EXPECT_EQ(s.engine.frozen.count(me), 1u);
    EXPECT_TRUE(snapshot(s.space.conn) == before);
  }
}

// -------------------------------------------------------------- buffering

TEST(Reception, EarlyOpsWaitAndAreAppliedInOrderOnceTheGapFills) {
  EngineSpace s;
  Peer a('A');
  const std::string relay = device_id('C');
  const std::vector<RemoteOp> ops = new_items(a, 6);
  // Brings the watermark to 2, so that the next frame can leave a gap of two ops, seqs 3 and 4.
  s.frame(relay, a.device, slice(ops, 0, 2));
  ASSERT_EQ(s.watermark_of(a.device), 2);

  // Seqs 5 and 6 wait; the gap from 3 is asked of every device once.
  Outputs out = s.frame(relay, a.device, slice(ops, 4, 6));
  EXPECT_EQ(wants_of(out), (std::vector<BroadcastWant>{{a.device, 3}})) << describe(out);
  EXPECT_TRUE(events_of(out).empty()) << describe(out);
  // The ops are held by seq and the watermark has not moved: nothing behind a gap is applied.
  EXPECT_EQ(buffered_seqs(s.engine, a.device), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(s.watermark_of(a.device), 2);

  // The same ops again, by another device: already buffered, no new Want.
  out = s.frame(device_id('D'), a.device, slice(ops, 4, 6));
  // A repeated Want would make the other devices send the same ops again for each early frame, so
  // the gap at 3 is asked for once.
  EXPECT_EQ(out, Outputs{}) << describe(out);

  // Seq 3 moves the gap to 4, which is asked for in turn.
  out = s.frame(relay, a.device, {ops[2]});
  EXPECT_EQ(wants_of(out), (std::vector<BroadcastWant>{{a.device, 4}})) << describe(out);
  // Seq 3 is applied at once although 4 is still missing; the drain goes as far as the ops follow
  // on each other.
  EXPECT_EQ(s.watermark_of(a.device), 3);

  out = s.frame(relay, a.device, {ops[3]});
  EXPECT_TRUE(wants_of(out).empty()) << describe(out);
  EXPECT_TRUE(events_of(out).empty()) << describe(out);
  // Seq 4 closed the gap, and the same call also applied 5 and 6 from the buffer. The order here
  // is that of insertion.
  EXPECT_EQ(applied_seqs(s.space.conn, a.device), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  // An emptied slot is removed, so it no longer counts against the limit on slots.
  EXPECT_TRUE(s.engine.slots.empty());
}

// ------------------------------------------------------------------ forks

TEST(Reception, AnOpThatContradictsTheLogOrTheBufferFreezesItsOrigin) {
  const std::string relay = device_id('C');
  // Every case starts from seqs 1 and 2 in the log and 4 and 6 buffered;
  // seq 3 would fill the gap, so a frame that carries it and then forks
  // shows that nothing of a forked frame is applied.
  Peer a('A');
  // Built once and shared: each case plays the same ops into a space of its own.
  const std::vector<RemoteOp> ops = new_items(a, 6);
  // Takes a seq, not an index: hlc(1) belongs to ops[0]. The id lookup below counts the same way.
  auto hlc = [&](int64_t seq) { return ops[static_cast<size_t>(seq - 1)].hlc; };
  auto id = [&](int64_t seq) { return ops[static_cast<size_t>(seq - 1)].op_id; };
  const uint64_t ms1 = must(clock::Hlc::parse(hlc(1))).wall_ms;
  // The millisecond of seq 1 with counter 1. It must lie above the first HLC and below the second:
  // an HLC equal to a logged one would be caught as a duplicate, and the check against the
  // predecessor would not be reached.
  const std::string between_1_and_2 = hlc_text(ms1, 1, a.device);
  // Drawn once before the table, because both the frame and the expected text need the same id.
  const std::string fresh_id = clock::new_ulid();

  struct Case {
    std::string name;
    std::vector<RemoteOp> frame;
    std::string text;
  };
  // The first two rows contradict ops at or below the watermark of 2, the rest bring new seqs. For
  // seq 5 the neighbours are the buffered 4 and 6, so its HLC must lie strictly between theirs;
  // the rows set it equal to the one and then to the other.
  const std::vector<Case> cases = {
      {"seq at the watermark, payload differs",
       {changed(ops[1], [](RemoteOp& op) { op.payload["content"] = "另一条"; }), ops[2]},
       fmt::format(
           "origin 分叉:seq 2 ≤ 水位 2,但 op {} 与日志已应用者不符(旧备份回滚复活了该设备身份?)",
           id(2))},
      {"seq below the watermark, op the log lacks",
       {changed(ops[0], [&](RemoteOp& op) { op.op_id = fresh_id; })},
       fmt::format(
           "origin 分叉:seq 1 ≤ 水位 2,但 op {} 与日志已应用者不符(旧备份回滚复活了该设备身份?)",
           fresh_id)},
      {"logged op id at a new seq",
       {ops[2], changed(ops[4], [&](RemoteOp& op) { op.op_id = id(1); })},
       fmt::format("origin 分叉:op {} 已在日志(坐标必 ≤ 水位),又以 seq 5 到达", id(1))},
      {"logged HLC at a new seq",
       {changed(ops[2], [&](RemoteOp& op) { op.hlc = hlc(1); })},
       fmt::format("origin 分叉:hlc {} 已记 op {},又收到 {}", hlc(1), id(1), id(3))},
      {"buffered seq, payload differs",
       {ops[2], changed(ops[3], [](RemoteOp& op) { op.payload["content"] = "另一条"; })},
       fmt::format("origin 分叉:pending 里 seq 4 已有 op {},又收到不同的 {}", id(4), id(4))},
      {"HLC equal to the buffered predecessor's",
       {ops[2], changed(ops[4], [&](RemoteOp& op) { op.hlc = hlc(4); })},
       fmt::format("origin 双序矛盾:seq 5 的 hlc {} 不大于其前驱的 {}", hlc(4), hlc(4))},
      {"HLC below the log's newest",
       {changed(ops[2], [&](RemoteOp& op) { op.hlc = between_1_and_2; })},
       fmt::format("origin 双序矛盾:seq 3 的 hlc {} 不大于其前驱的 {}", between_1_and_2, hlc(2))},
      {"HLC equal to the buffered successor's",
       {ops[2], changed(ops[4], [&](RemoteOp& op) { op.hlc = hlc(6); })},
       fmt::format("origin 双序矛盾:seq 5 的 hlc {} 不小于其后继的 {}", hlc(6), hlc(6))},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    s.frame(relay, a.device, slice(ops, 0, 2));
    s.frame(relay, a.device, {ops[3], ops[5]});
    // Seq 5 is left out on purpose, so that a later op can land between two buffered ones.
    ASSERT_EQ(buffered_seqs(s.engine, a.device), (std::vector<int64_t>{4, 6}));
    Snapshot before = snapshot(s.space.conn);

    Outputs out = s.frame(relay, a.device, c.frame);
    EXPECT_EQ(out, only(ev::OriginFrozen{a.device, c.text})) << describe(out);
    // The buffered seqs 4 and 6 go too, although they were in order when they came.
    EXPECT_FALSE(s.engine.slots.contains(a.device));
    EXPECT_EQ(s.engine.frozen[a.device], c.text);
    // Several of the frames begin with a good seq 3 that would fit the log. An unchanged database
    // shows that the whole frame is checked before its first op is applied.
    EXPECT_TRUE(snapshot(s.space.conn) == before) << "the forked frame changed the database";

    // Whatever the origin sends later, good or malformed, is dropped unseen.
    const std::vector<std::vector<RemoteOp>> later_frames = {{ops[2]}, slice(ops, 2, 6), {}};
    // The empty frame would be refused with a message for other origins. Silence here means that
    // the frozen state is looked at before the frame is vetted.
    for (const auto& later : later_frames) {
      out = s.frame(relay, a.device, later);
      EXPECT_EQ(out, Outputs{}) << describe(out);
    }
    EXPECT_EQ(applied_seqs(s.space.conn, a.device), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(s.engine.slots.empty());
  }
}

// ------------------------------------------------------------ slot limits

TEST(SlotLimits, TheSixtyFifthOriginEvictsTheSlotFilledLeastRecently) {
  EngineSpace s;
  const std::string relay = device_id('C');
  std::vector<Peer> peers;
  std::vector<std::vector<RemoteOp>> ops;
  for (size_t i = 0; i < 65; ++i) {
    // The test needs 65 different devices, more than single letters can name, so each gets a ULID
    // of its own.
    peers.push_back(peer_as(clock::new_ulid()));
    ops.push_back(new_items(peers.back(), 3));
  }
  // The second origin has seq 1 applied, so it is asked for again from 2.
  s.frame(relay, peers[1].device, {ops[1][0]});
  // Every origin gets an op that can't be applied yet: seq 2 while 1 is missing, or seq 3 for the
  // second origin, which already has 1. An op that fits would be drained and leave no slot.
  for (size_t i = 0; i < 64; ++i) s.frame(relay, peers[i].device, {ops[i][i == 1 ? 2 : 1]});
  ASSERT_EQ(s.engine.slots.size(), 64u);
  // The first origin, created first, was filled again since.
  s.frame(relay, peers[0].device, {ops[0][2]});
  // This second filling makes the second origin the one filled longest ago. If slots went by age
  // of creation, the first origin would be evicted instead.
  ASSERT_EQ(buffered_seqs(s.engine, peers[0].device), (std::vector<int64_t>{2, 3}));

  Outputs out = s.frame(relay, peers[64].device, {ops[64][1]});
  // The evicted origin is asked for first, from its watermark plus one, 1 + 1 = 2, since its
  // buffered ops are lost. The newcomer has nothing in the log and is asked for from 1.
  EXPECT_EQ(wants_of(out),
            (std::vector<BroadcastWant>{{peers[1].device, 2}, {peers[64].device, 1}}))
      << describe(out);
  EXPECT_EQ(s.engine.slots.size(), 64u);
  EXPECT_FALSE(s.engine.slots.contains(peers[1].device));
  EXPECT_TRUE(s.engine.slots.contains(peers[0].device));
  EXPECT_EQ(buffered_seqs(s.engine, peers[64].device), (std::vector<int64_t>{2}));
  // Eviction costs the buffer and nothing else; what was applied stays applied.
  EXPECT_EQ(s.watermark_of(peers[1].device), 1);
}

TEST(SlotLimits, ABufferOfMoreThanTenThousandOpsAfterTheDrainIsDroppedAndAskedForAgain) {
  EngineSpace s;
  Peer a('A');
  const std::string relay = device_id('C');
  const std::vector<RemoteOp> ops = new_items(a, 10'003);  // seqs 1..10,003

  // Seqs 3..10,002 in frames of 500, seq 1 and 2 missing.
  std::vector<BroadcastWant> wants;
  // Index 2 is seq 3. Twenty frames of 500 cover seqs 3 to 10,002, which makes 10,000 ops, and
  // each frame has the largest size that vetting allows.
  for (size_t from = 2; from < 10'002; from += 500) {
    Outputs out = s.frame(relay, a.device, slice(ops, from, from + 500));
    for (const auto& want : wants_of(out)) wants.push_back(want);
  }
  // One Want for all twenty frames: the gap starts at 1 throughout.
  EXPECT_EQ(wants, (std::vector<BroadcastWant>{{a.device, 1}}));
  // Exactly 10,000 may stay; the limit is passed by the next one.
  ASSERT_EQ(s.engine.slots.at(a.device).pending.size(), 10'000u);

  // Seq 1 makes 10,001 until the drain applies it: 10,000 stay.
  Outputs out = s.frame(relay, a.device, {ops[0]});
  EXPECT_EQ(wants_of(out), (std::vector<BroadcastWant>{{a.device, 2}})) << describe(out);
  EXPECT_EQ(s.watermark_of(a.device), 1);
  ASSERT_TRUE(s.engine.slots.contains(a.device));
  // 10,000 + 1 - 1. A count taken before the drain would have seen 10,001 and thrown the buffer
  // away.
  EXPECT_EQ(s.engine.slots.at(a.device).pending.size(), 10'000u);

  // One more that the drain can't apply: the whole buffer goes, and the
  // origin is asked for again from its watermark on (the gap Want for 2
  // went out already, so this one is the overflow's).
  out = s.frame(relay, a.device, {ops[10'002]});
  EXPECT_EQ(wants_of(out), (std::vector<BroadcastWant>{{a.device, 2}})) << describe(out);
  EXPECT_TRUE(events_of(out).empty()) << describe(out);
  EXPECT_FALSE(s.engine.slots.contains(a.device));
  // Seq 1 was applied and stays. The 10,001 ops that were waiting are gone and have to be sent
  // again.
  EXPECT_EQ(s.op_count(), 1);
}

TEST(SlotLimits, ABufferPastItsByteLimitIsDroppedAndAskedForAgain) {
  Peer a('A');
  const std::string relay = device_id('C');
  const RemoteOp op1 = new_item(a);
  // Made large so that it outweighs op5, as checked below. The last part of the test needs that to
  // tell freed bytes from bytes still counted.
  const RemoteOp op2 = new_item(a, std::string(3'000, 'x'));
  const RemoteOp op3 = new_item(a);
  const RemoteOp op4 = new_item(a);
  const RemoteOp op5 = new_item(a);
  const uint64_t len2 = engine::encoded_op_len(op2);
  const uint64_t len4 = engine::encoded_op_len(op4);
  ASSERT_GT(len2, engine::encoded_op_len(op5));

  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly at the limit");
    EngineSpace s;
    // The limit is set to the exact size of the two ops, or to one byte less, so the two runs
    // differ by a single byte.
    s.engine.max_pending_bytes = len2 + engine::encoded_op_len(op3) - (over ? 1 : 0);
    Outputs out = s.frame(relay, a.device, {op2, op3});
    // The same single Want in both runs. The gap starts at 1, and a dropped buffer is also asked
    // for from 1, so nothing but the slot tells them apart.
    EXPECT_EQ(wants_of(out), (std::vector<BroadcastWant>{{a.device, 1}})) << describe(out);
    EXPECT_EQ(s.engine.slots.contains(a.device), !over);
    EXPECT_EQ(s.op_count(), 0);
  }

  // The measure is over the ops still buffered: what the drain applied no
  // longer counts.
  EngineSpace s;
  // The buffer is exactly full with op2 and op4. Then op1 arrives and briefly makes it larger,
  // which must not matter, since the drain applies 1 and 2 before the size is judged.
  s.engine.max_pending_bytes = len2 + len4;
  s.frame(relay, a.device, {op2, op4});
  s.frame(relay, a.device, {op1});
  ASSERT_EQ(buffered_seqs(s.engine, a.device), (std::vector<int64_t>{4}));
  EXPECT_EQ(s.engine.slots.at(a.device).bytes, len4);
  // With op2 gone, op4 and op5 together are smaller than the limit, because op5 is smaller than
  // op2. If the bytes of op2 were still counted, this op would go over and empty the buffer.
  s.frame(relay, a.device, {op5});
  EXPECT_EQ(buffered_seqs(s.engine, a.device), (std::vector<int64_t>{4, 5}));
}

TEST(SlotLimits, PastTheTotalCapTheLargestSlotsAreDroppedAndAskedForAgain) {
  Peer a('A');
  Peer b('B');
  Peer c('C');
  const std::string relay = device_id('D');
  std::vector<RemoteOp> ops_a = new_items(a, 2);
  std::vector<RemoteOp> ops_b = new_items(b, 4);
  std::vector<RemoteOp> ops_c = new_items(c, 3);
  // Seq 1 of each is missing: A buffers one op, B three, C two.
  const std::vector<RemoteOp> buf_a = slice(ops_a, 1, 2);
  const std::vector<RemoteOp> buf_b = slice(ops_b, 1, 4);
  const std::vector<RemoteOp> buf_c = slice(ops_c, 1, 3);
  const uint64_t bytes_a = encoded_len(buf_a);
  const uint64_t bytes_b = encoded_len(buf_b);
  const uint64_t bytes_c = encoded_len(buf_c);
  // The expected order of dropping depends on these sizes, so the test makes sure that B is the
  // largest and A the smallest.
  ASSERT_GT(bytes_b, bytes_c);
  ASSERT_GT(bytes_c, bytes_a);

  struct Case {
    std::string name;
    uint64_t cap;
    std::vector<std::string> dropped;
  };
  // One byte over the sum costs B alone, since A and C fit easily. In the last row the cap is one
  // byte below A plus C, so dropping B is not enough and C has to go as well, which leaves A.
  const std::vector<Case> cases = {
      {"exactly at the cap", bytes_a + bytes_b + bytes_c, {}},
      {"one byte over", bytes_a + bytes_b + bytes_c - 1, {b.device}},
      {"still over without the largest", bytes_a + bytes_c - 1, {b.device, c.device}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EngineSpace s;
    s.frame(relay, b.device, buf_b);
    s.frame(relay, c.device, buf_c);
    // Lowered only after B and C are buffered, so that the frame from A is the one that meets the
    // cap.
    s.engine.max_total_bytes = k.cap;
    Outputs out = s.frame(relay, a.device, buf_a);

    // The dropped origins are asked for first, the largest leading, each from seq 1 because none
    // of their ops was applied.
    std::vector<BroadcastWant> expected;
    for (const auto& origin : k.dropped) expected.push_back({origin, 1});
    expected.push_back({a.device, 1});  // the gap below A's first op
    EXPECT_EQ(wants_of(out), expected) << describe(out);
    EXPECT_EQ(s.engine.slots.size(), 3 - k.dropped.size());
    for (const auto& origin : k.dropped) EXPECT_FALSE(s.engine.slots.contains(origin)) << origin;
    // A's frame pushed the total over the cap, but size decides, not who came last, so A keeps its
    // slot.
    EXPECT_TRUE(s.engine.slots.contains(a.device));
    EXPECT_LE(buffered_bytes(s.engine), k.cap);
  }
}

// -------------------------------------------------------------- admission

TEST(Admission, AParkedOriginNotesItsRelayOnlyWhenTheRelayChanges) {
  EngineSpace s;
  Peer a('A');
  const std::string c = device_id('C');
  const std::string d = device_id('D');
  // An op dated past the year 9999 is rejected at once, which parks the origin with C as its
  // relay.
  s.frame(
      c, a.device,
      {a.op_at(replay::MAX_OP_WALL_MS + 1, "item", clock::new_ulid(), "create", item_create())});
  ASSERT_TRUE(s.engine.quarantined.contains(a.device));
  // The trigger notes every UPDATE of the table, also one that writes the value already there.
  // Reading the column alone could not show such a needless write.
  must_exec(s.space.conn, "CREATE TEMP TABLE relay_writes (relay TEXT)");
  must_exec(s.space.conn,
            "CREATE TEMP TRIGGER relay_written AFTER UPDATE ON main.sync_quarantine BEGIN "
            "INSERT INTO relay_writes VALUES (NEW.relay_from_last); END");
  auto writes = [&] {
    return must(db::text_column(s.space.conn, "SELECT relay FROM relay_writes ORDER BY rowid"));
  };
  // A good op at seq 2. It is sent in most of the frames and must not reach the log while its
  // origin is parked.
  const RemoteOp later = new_item(a);
  using Writes = std::vector<std::string>;

  // writes_after is the whole list up to that step, not what the step added.
  struct Step {
    std::string from;
    std::vector<RemoteOp> frame;
    Writes writes_after;
  };
  // Quarantining wrote C as the last relay; a malformed frame counts too.
  const std::vector<Step> steps = {
      {c, {later}, {}}, {d, {later}, {d}}, {d, {}, {d}}, {c, {}, {d, c}}, {c, {later}, {d, c}},
  };
  for (const Step& step : steps) {
    Outputs out = s.frame(step.from, a.device, step.frame);
    EXPECT_EQ(out, Outputs{}) << describe(out);
    // C twice in a row writes nothing, D writes once and then not again, and going back to C
    // writes a second time. The empty frames count for the relay and are not refused as malformed.
    EXPECT_EQ(writes(), step.writes_after);
  }
  EXPECT_EQ(
      cell(s.space.conn, "SELECT relay_from_last FROM sync_quarantine WHERE origin = ?1", a.device),
      c);

  // A rebuilt engine knows the last relay from the table.
  s.rebuild();
  s.frame(c, a.device, {later});
  // C was stored last, so its frame after the rebuild adds nothing. An engine that started without
  // the stored relay would have written C again.
  EXPECT_EQ(writes(), (Writes{d, c}));
  s.frame(d, a.device, {later});
  EXPECT_EQ(writes(), (Writes{d, c, d}));
  EXPECT_EQ(s.op_count(), 0);
}

TEST(Admission, UnderTheBreakerOnlyOriginsTheLogKnowsAreTakenIn) {
  EngineSpace s;
  Peer known('A');
  Peer unseen('B');
  const std::string x = device_id('X');
  const std::string y = device_id('Y');
  const std::vector<RemoteOp> known_ops = new_items(known, 3);
  // Puts one op of this origin into the log before the breaker trips; that is what makes it known.
  s.frame(x, known.device, {known_ops[0]});
  Outputs tripped;
  // Tripped by hand, without filling the quarantine. The reason given here comes back inside each
  // refusal.
  must_ok(s.engine.trip_breaker(s.space.conn, "测试用的原因", tripped));
  auto refusal_of = [](const std::string& origin) {
    return fmt::format("poison-breaker 已置位(测试用的原因):拒收 origin {} 的帧", origin);
  };

  // An origin the log has never seen: refused once, then silently, whoever
  // delivers it and whatever its form.
  Snapshot before = snapshot(s.space.conn);
  Outputs out = s.frame(x, unseen.device, {new_item(unseen)});
  EXPECT_EQ(out, only(ev::MessageRefused{x, refusal_of(unseen.device)})) << describe(out);
  // Neither another relay nor an empty frame brings a second answer: the refusal is counted per
  // origin, not per sender.
  for (const auto& [from, frame] : {std::pair{y, std::vector<RemoteOp>{new_item(unseen)}},
                                    std::pair{x, std::vector<RemoteOp>{}}}) {
    out = s.frame(from, unseen.device, frame);
    EXPECT_EQ(out, Outputs{}) << describe(out);
  }
  EXPECT_TRUE(snapshot(s.space.conn) == before);
  EXPECT_TRUE(s.engine.slots.empty());

  // An origin with ops in the log goes on while fewer than 16 are frozen.
  out = s.frame(x, known.device, {known_ops[1]});
  EXPECT_TRUE(events_of(out).empty()) << describe(out);
  EXPECT_EQ(s.watermark_of(known.device), 2);

  Outputs frozen;
  // Sixteen different letters, none of them used by the origins and relays above, so the number of
  // frozen origins comes to exactly 16.
  for (char fill : std::string("DEFGHJKMNPQRSTVW")) {
    must_ok(s.engine.freeze(s.space.conn, device_id(fill), "测试", frozen));
  }
  ASSERT_EQ(s.engine.frozen.size(), 16u);
  out = s.frame(y, known.device, {known_ops[2]});
  // At 16 frozen origins, having ops in the log no longer helps. This origin has not been refused
  // before, so it gets its one message now and silence after that.
  EXPECT_EQ(out, only(ev::MessageRefused{y, refusal_of(known.device)})) << describe(out);
  out = s.frame(y, known.device, {known_ops[2]});
  EXPECT_EQ(out, Outputs{}) << describe(out);
  // Seq 3 would have followed directly on 2, so the unchanged watermark shows that it was turned
  // away, not left waiting.
  EXPECT_EQ(s.watermark_of(known.device), 2);
}

// ------------------------------------------------------------ clock checks

TEST(ClockSkew, APeerMoreThanADayAheadIsReportedOnceInWholeHours) {
  struct Case {
    std::string name;
    uint64_t ahead_ms;
    // Empty when no report is expected.
    std::optional<uint64_t> hours;
  };
  // Hours are rounded down: 24 hours and a minute give 24, 30.5 give 30. The extra minute and half
  // hour also leave room for the time that passes between reading the clock here and the engine's
  // own check.
  const std::vector<Case> cases = {
      {"23 hours ahead", 23 * kHourMs, std::nullopt},
      {"a minute past a day", 24 * kHourMs + 60'000, 24},
      {"30.5 hours ahead", 30 * kHourMs + kHourMs / 2, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    Peer a('A');
    const std::string relay = device_id('C');
    const uint64_t now = must(clock::wall_now_ms());
    // The first op has an ordinary time and the second is the one ahead, so the lead must be found
    // inside the frame and not just at its start.
    Outputs out = s.frame(relay, a.device,
                          {new_item(a), a.op_at(now + c.ahead_ms, "item", clock::new_ulid(),
                                                "create", item_create())});
    std::vector<engine::EngineEvent> expected;
    if (c.hours) expected.push_back(ev::ClockSkew{*c.hours});
    EXPECT_EQ(events_of(out), expected) << describe(out);
    EXPECT_EQ(s.watermark_of(a.device), 2);  // the frame is taken either way

    // A frame further ahead is reported only when nothing was before.
    out = s.frame(relay, a.device,
                  {a.op_at(now + 40 * kHourMs + kHourMs / 2, "item", clock::new_ulid(), "create",
                           item_create())});
    // The second frame is 40.5 hours ahead. After a first report it stays silent although the lead
    // has grown; in the 23-hour case it is the first to be reported, as 40.
    expected.clear();
    if (!c.hours) expected.push_back(ev::ClockSkew{40});
    EXPECT_EQ(events_of(out), expected) << describe(out);
    EXPECT_EQ(s.watermark_of(a.device), 3);
  }
}

TEST(ClockSkew, AnOpDatedPastTheYear9999IsParkedAndLeavesTheClockAlone) {
  // The limit itself is still allowed and one millisecond more is not.
  for (uint64_t at_ms : {replay::MAX_OP_WALL_MS, replay::MAX_OP_WALL_MS + 1}) {
    const bool past = at_ms > replay::MAX_OP_WALL_MS;
    SCOPED_TRACE(past ? "one ms past 9999" : "the last ms of 9999");
    EngineSpace s;
    Peer a('A');
    const std::string relay = device_id('C');
    const uint64_t now = must(clock::wall_now_ms());
    // Both the stored HLC and the clock in memory are noted, as a rejected op must move neither of
    // them.
    const auto last_hlc_before = must(clock::meta_get(s.space.conn, "last_hlc"));
    const uint64_t wall_before = s.space.clock.wall_ms;
    const RemoteOp op = a.op_at(at_ms, "item", clock::new_ulid(), "create", item_create());

    Outputs out = s.frame(relay, a.device, {op});
    std::vector<ev::OpQuarantined> parked;
    // Only the parking events are picked out. A date this far ahead is also far more than a day
    // ahead, so other events may stand beside them.
    for (const auto& event : events_of(out)) {
      if (const auto* q = std::get_if<ev::OpQuarantined>(&event)) parked.push_back(*q);
    }
    if (past) {
      const std::string reason = "op 的 HLC 时刻晚于 9999-12-31T23:59:59.999Z,拒收:" + op.hlc;
      EXPECT_EQ(parked, (std::vector<ev::OpQuarantined>{{a.device, relay, reason}}))
          << describe(out);
      // The parts are joined in one text. In SQLite a NULL in any of them would make the whole
      // result NULL, so this also shows that all three columns are filled.
      EXPECT_EQ(cell(s.space.conn,
                     "SELECT op_id || ' ' || relay_from_first || ' ' || reason "
                     "FROM sync_quarantine WHERE origin = ?1",
                     a.device),
                op.op_id + " " + relay + " " + reason);
      EXPECT_EQ(s.op_count(), 0);
      // Had the clock taken over the time of the rejected op, local ops written later would carry
      // it on.
      EXPECT_EQ(s.space.clock.wall_ms, wall_before);
      EXPECT_EQ(must(clock::meta_get(s.space.conn, "last_hlc")), last_hlc_before);
    } else {
      EXPECT_TRUE(parked.empty()) << describe(out);
      EXPECT_EQ(s.watermark_of(a.device), 1);
    }

    // A local op afterwards still works and stays within the year 9999.
    must(notes::capture(s.space.conn, s.space.clock, "之后的本机想法"));
    // The descending order puts the newest local op first, the one captured just above.
    const std::string own_hlc =
        cell(s.space.conn, "SELECT hlc FROM oplog WHERE origin = ?1 ORDER BY origin_seq DESC",
             s.engine.device_id);
    const uint64_t own_ms = must(clock::Hlc::parse(own_hlc)).wall_ms;
    // Holds in both runs, also after an accepted op from the very last millisecond of the range.
    EXPECT_LE(own_ms, replay::MAX_OP_WALL_MS);
    if (past) {
      // Checked for the rejected op alone: an accepted one may move the local clock forward, so
      // there the time need not be near the present.
      EXPECT_LT(own_ms, now + kHourMs);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
