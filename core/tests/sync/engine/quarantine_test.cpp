// Parking the ops that replay rejects, one row per origin in
// sync_quarantine (stage, size limit, reason cut, quota, re-parking), and the
// re-verification pass that releases parked ops a newer validator accepts.
#include "sync/engine/quarantine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "replay/replay_expect.h"
#include "replay/shape.h"
#include "sync/engine/engine_space.h"

namespace quorvel::testing {
namespace {

using engine::EngineEvent;
using engine::Outputs;
namespace ev = engine::event;

// The whole text is compared, in the breaker event, in the engine's breaker member and in the
// value stored under poison_breaker, so a change of wording in the engine has to be made here too.
constexpr const char* kQuotaReason = "隔离额度到顶(行数或总字节)";

// The optional fields keep NULL apart from an empty value. That matters most for blob and sha256:
// the tests expect a parked op to fill one of them and leave the other NULL, depending on its
// size.
struct QuarantineRow {
  std::string op_id;
  int64_t origin_seq = 0;
  std::optional<std::string> blob;
  std::optional<std::string> sha256;
  std::string reason;
  std::string stage;
  std::optional<std::string> relay_first;
  std::optional<std::string> relay_last;
  int64_t validator_ver = 0;
  std::string at;
};

// Takes the first row found, so it rests on an origin having a single row, and gives nullopt when
// the origin has none. The column numbers below follow the SELECT list; a column added in its
// middle shifts all those after it.
std::optional<QuarantineRow> row_of(EngineSpace& s, const std::string& origin) {
  auto stmt = must(s.space.conn.prepare(
      "SELECT op_id, origin_seq, op_blob, op_sha256, reason, error_stage, relay_from_first, "
      "relay_from_last, validator_ver, at FROM sync_quarantine WHERE origin = ?1"));
  must_ok(stmt.bind(1, origin));
  if (!must(stmt.step())) return std::nullopt;
  QuarantineRow row;
  row.op_id = stmt.column_text(0);
  row.origin_seq = stmt.column_int64(1);
  if (!stmt.column_is_null(2)) {
    // The bytes are copied because the returned row outlives the statement this view reads from.
    auto bytes = stmt.column_blob_view(2);
    row.blob = std::string(bytes.begin(), bytes.end());
  }
  row.sha256 = stmt.column_optional_text(3);
  row.reason = stmt.column_text(4);
  row.stage = stmt.column_text(5);
  row.relay_first = stmt.column_optional_text(6);
  row.relay_last = stmt.column_optional_text(7);
  row.validator_ver = stmt.column_int64(8);
  row.at = stmt.column_text(9);
  return row;
}

// COUNT(*) gives a number even for an empty table, so a missing result shows up as -1, which no
// expected count equals.
int64_t row_count(EngineSpace& s) {
  return must(s.space.conn.query_int("SELECT COUNT(*) FROM sync_quarantine")).value_or(-1);
}

// A row written the way an older build would have parked `op`.
void insert_row(EngineSpace& s, const std::string& origin, const replay::RemoteOp& op,
                const std::string& blob, int64_t validator_ver,
                const std::optional<std::string>& relay_last) {
  // Reason, stage, first relay and date are fixed, recognisable values, so a test can tell a row
  // that was rewritten from one left alone. The blob comes in apart from the op, which lets a row
  // carry bytes that do not decode.
  auto stmt = must(s.space.conn.prepare(
      "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, reason, error_stage, "
      "relay_from_first, relay_from_last, validator_ver, at) VALUES (?1, ?2, ?3, ?4, "
      "'旧版本的判决', "
      "'shape', 'first-relay', ?5, ?6, '2020-01-01T00:00:00Z')"));
  must_ok(stmt.bind(1, origin));
  must_ok(stmt.bind(2, op.op_id));
  must_ok(stmt.bind(3, op.origin_seq));
  must_ok(stmt.bind_blob(4, blob.data(), blob.size()));
  must_ok(stmt.bind(5, relay_last));
  must_ok(stmt.bind(6, validator_ver));
  must_ok(stmt.run());
}

// An item stage change to a value that is no column: the shape check
// rejects it, and its reason quotes the value.
replay::RemoteOp bad_stage(Peer& peer, const std::string& item, std::string value) {
  // Building the op takes the peer's next seq, so the order of calls in a test decides which seq
  // the bad op gets.
  return peer.op("item", item, "set_field", set_field("stage", std::move(value)));
}

// Asks the validator itself for the expected reason, so the tests need not repeat its wording. An
// op that passes means the test was set up wrongly, and throwing stops it before it reads an error
// that is not there.
std::string shape_error(const replay::RemoteOp& op) {
  auto checked = replay::validate_op_shape(op);
  if (checked.ok()) throw std::runtime_error("the op passes the shape check");
  return checked.error().message;
}

TEST(EngineQuarantine, ARejectedOpParksItsOriginWithTheStageOfItsFailure) {
  const std::string item = id_of('E');
  struct Case {
    const char* stage;
    // The op at seq 2, after the item's creation at seq 1.
    replay::RemoteOp (*second)(Peer&, const std::string&);
    std::string (*reason)(const replay::RemoteOp&);
  };
  const Case cases[] = {
      {"shape", [](Peer& p, const std::string& id) { return bad_stage(p, id, "没有这一列"); },
       shape_error},
      // A second creation of the item is well formed but meets the row.
      {"apply",
       [](Peer& p, const std::string& id) { return p.op("item", id, "create", item_create()); },
       [](const replay::RemoteOp& op) {
         return fmt::format("回放异常:item {} 的 create 撞上已存在的行", op.entity_id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    EngineSpace s;
    Peer a('A');
    // The relay differs from the origin so that a mix-up of the two in the event or in the relay
    // columns would show.
    const std::string relay = device_id('B');
    auto first = a.op("item", item, "create", item_create());
    // Has to be built between the first and the third op: seqs are handed out in the order of the
    // calls, and this one must get seq 2.
    auto rejected = c.second(a, item);
    auto third = a.op("item", id_of('F'), "create", item_create());
    auto fourth = a.op("item", id_of('G'), "create", item_create());
    const std::string reason = c.reason(rejected);

    Outputs outputs = s.frame(relay, a.device, {first, rejected, third, fourth});
    EXPECT_EQ(events_of(outputs),
              (std::vector<EngineEvent>{ev::OpQuarantined{a.device, relay, reason}}))
        << describe(outputs);
    // Seq 1 was applied before seq 2 failed, and it stays applied. Seqs 3 and 4 are good ops, but
    // they can't pass the rejected one, so the watermark stops at 1.
    EXPECT_EQ(s.watermark_of(a.device), 1);
    EXPECT_FALSE(s.engine.slots.contains(a.device)) << "the origin's other ops stay buffered";
    EXPECT_EQ(s.engine.quarantined, std::set<std::string>{a.device});
    EXPECT_EQ(s.engine.poison_status().quarantined, std::vector<std::string>{a.device});

    auto row = row_of(s, a.device);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->op_id, rejected.op_id);
    EXPECT_EQ(row->origin_seq, 2);
    // The row holds the op's exact JSON bytes, which a later pass can decode and judge again. The
    // digest column stays NULL because the op is within the size limit.
    EXPECT_EQ(row->blob, replay::to_json_bytes(rejected));
    EXPECT_EQ(row->sha256, std::nullopt);
    EXPECT_EQ(row->reason, reason);
    EXPECT_EQ(row->stage, c.stage);
    EXPECT_EQ(row->relay_first, relay);
    EXPECT_EQ(row->relay_last, relay);
    EXPECT_EQ(row->validator_ver, engine::VALIDATOR_VER);
    EXPECT_FALSE(row->at.empty());

    // Later frames of the parked origin are not buffered; only the device
    // that delivered them is noted.
    const std::string other_relay = device_id('C');
    // Both ops are well formed, so nothing but the parked state of their origin can be the cause
    // of their being dropped.
    Outputs later = s.frame(other_relay, a.device, {third, fourth});
    EXPECT_TRUE(later.empty()) << describe(later);
    EXPECT_FALSE(s.engine.slots.contains(a.device));
    EXPECT_EQ(s.watermark_of(a.device), 1);
    EXPECT_EQ(row_of(s, a.device)->relay_last, other_relay);
    EXPECT_EQ(row_of(s, a.device)->relay_first, relay);
  }
}

TEST(EngineQuarantine, AnOpLongerThanTheLimitIsKeptAsItsDigestAndNeverReverified) {
  EngineSpace s;
  Peer at_limit('A');
  Peer over_limit('C');
  const std::string item = id_of('E');
  // The JSON form grows byte for byte with the value's ASCII length.
  auto sized = [&](Peer& peer, size_t json_bytes) {
    // The op is built once with an empty value and the value is then swapped in place. Building a
    // second op would take another seq, and its JSON could differ from the measured one in more
    // than the value.
    auto op = bad_stage(peer, item, "");
    const size_t base = replay::to_json_bytes(op).size();
    // An x is one byte and needs no escape in JSON, so n of them add exactly n bytes. The target
    // must not be below base, or the unsigned subtraction wraps round.
    op.payload["value"] = std::string(json_bytes - base, 'x');
    return op;
  };
  auto whole = sized(at_limit, engine::kOpBlobLimit);
  auto digest_only = sized(over_limit, engine::kOpBlobLimit + 1);
  const std::string whole_json = replay::to_json_bytes(whole);
  const std::string digest_json = replay::to_json_bytes(digest_only);
  // Written out as numbers, so that a change of the limit constant fails here instead of moving
  // the test along with it. 262,144 bytes are still kept whole; one more is too many.
  ASSERT_EQ(whole_json.size(), 262'144u);
  ASSERT_EQ(digest_json.size(), 262'145u);

  // Each op comes from its own origin: a second op of an origin that is already parked would be
  // dropped and get no row of its own.
  s.frame({whole});
  s.frame({digest_only});
  auto kept = row_of(s, at_limit.device);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->blob, whole_json);
  EXPECT_EQ(kept->sha256, std::nullopt);

  auto hashed = row_of(s, over_limit.device);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->blob, std::nullopt);
  const std::string expected_digest = sha256_hex(
      std::span(reinterpret_cast<const unsigned char*>(digest_json.data()), digest_json.size()));
  // The digest is taken over the same JSON bytes that a shorter op would have stored in op_blob.
  EXPECT_EQ(hashed->sha256, expected_digest);
  // The expected digest comes from a helper, so the comparison above says little about its
  // spelling. A SHA-256 has 32 bytes, here 64 lowercase hex digits.
  ASSERT_EQ(hashed->sha256->size(), 64u);
  for (char ch : *hashed->sha256) {
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << *hashed->sha256;
  }
  EXPECT_EQ(s.engine.quarantined, (std::set<std::string>{at_limit.device, over_limit.device}));

  // As if both had been judged by an older validator: only the row with
  // the whole op is looked at again.
  must_exec(s.space.conn, "UPDATE sync_quarantine SET validator_ver = 7");
  Outputs outputs;
  must_ok(s.engine.reverify_quarantined(s.space.conn, s.space.clock, outputs));
  // The op that was judged again failed as before, and that is not reported a second time.
  EXPECT_TRUE(outputs.empty()) << describe(outputs);
  EXPECT_EQ(row_of(s, at_limit.device)->validator_ver, 8);
  // A digest can't be turned back into an op, so this row keeps its old version and its origin
  // stays parked, whatever the newer validator would accept.
  EXPECT_EQ(row_of(s, over_limit.device)->validator_ver, 7);
  EXPECT_EQ(s.engine.quarantined, (std::set<std::string>{at_limit.device, over_limit.device}));
}

TEST(EngineQuarantine, ALongReasonIsCutBeforeTheCharacterThatCrossesTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    // Bytes expected to remain. With a limit of 512, 509 letters and a three-byte character end
    // exactly at 512 and stay, while 510 letters and the same character would need 513, so 510
    // remain.
    size_t kept;
  };
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const Case cases[] = {
      {"short text stays whole", "短句", 512, 6},
      {"exactly the limit stays whole", std::string(512, 'a'), 512, 512},
      {"a character ending on the limit stays", std::string(509, 'a') + "中" + "b", 512, 512},
      {"a character crossing the limit goes", std::string(510, 'a') + "中", 512, 510},
      {"a four-byte character crossing by one byte goes", std::string(509, 'a') + four, 512, 509},
      {"a four-byte character crossing by three bytes goes", std::string(511, 'a') + four, 512,
       511},
      {"a zero limit keeps nothing", "中", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result must be a plain prefix of the text, with no mark added for what was cut.
    EXPECT_EQ(engine::cut_on_char_boundary(c.text, c.limit),
              std::string_view(c.text).substr(0, c.kept));
  }

  // A parked op whose reason is 600 bytes with a three-byte character over
  // bytes 511 to 513.
  EngineSpace s;
  Peer a('A');
  const std::string item = id_of('E');
  // The measuring op is built on another peer, so that the op under test still gets seq 1 of its
  // own origin. At seq 2 it would wait for a predecessor and not be judged.
  Peer scratch('Z');
  // With an empty value the reason is the fixed text and two quotes, so taking off 2 leaves the
  // length of the text before the value.
  const size_t prefix = shape_error(bad_stage(scratch, item, "")).size() - 2;  // the value's quotes
  // The value's characters start after its opening quote: ASCII padding
  // puts a 中 at byte offset 510, the trailing ASCII makes 600 in all.
  const size_t pad = (510 - (prefix + 1)) % 3;
  // The sum is the fixed text, two quotes, the padding, three bytes per character and the closing
  // bb. For a prefix of 40: pad = 469 % 3 = 1 and chars = (600 - 42 - 1 - 2) / 3 = 185, which
  // gives 40 + 2 + 1 + 555 + 2 = 600. The first character then starts at 42, and 42 + 3 * 156 =
  // 510.
  const size_t chars = (600 - (prefix + 2) - pad - 2) / 3;
  std::string value(pad, 'a');
  for (size_t i = 0; i < chars; ++i) value += "中";
  auto op = bad_stage(a, item, value + "bb");
  const std::string reason = shape_error(op);
  // The arithmetic rests on the wording of the validator's message, so both results are checked
  // before anything is concluded from the cut. 0xE4 is the first UTF-8 byte of 中.
  ASSERT_EQ(reason.size(), 600u);
  ASSERT_EQ(static_cast<unsigned char>(reason[510]), 0xE4u) << "a character starts at 510";

  Outputs outputs = s.frame({op});
  auto row = row_of(s, a.device);
  ASSERT_TRUE(row.has_value());
  // The character at 510 would end after 513 bytes, past the limit of 512, so the cut falls before
  // it. Row and event must carry the same shortened text.
  EXPECT_EQ(row->reason, reason.substr(0, 510));
  EXPECT_EQ(
      events_of(outputs),
      (std::vector<EngineEvent>{ev::OpQuarantined{a.device, a.device, reason.substr(0, 510)}}));
}

TEST(EngineQuarantine, AFullQuarantineTripsTheBreakerAndStillWritesTheRow) {
  struct Case {
    const char* name;
    int filler_rows;
    // Byte cases: one filler row whose blob leaves the new op's JSON this
    // many bytes over the byte quota (0: exactly at it).
    std::optional<int64_t> bytes_over;
    bool trips;
  };
  const Case cases[] = {
      {"62 rows: the 63rd fits", 62, std::nullopt, false},
      {"63 rows: the 64th trips", 63, std::nullopt, true},
      {"bytes up to the quota fit", 1, 0, false},
      {"one byte over the quota trips", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    Peer a('A');
    auto op = bad_stage(a, id_of('E'), "没有这一列");
    // In the byte cases the filler blob is quota - json - 1 + bytes_over. Adding the filler's
    // one-byte reason and the new op's JSON gives quota + bytes_over: 0 lands on the quota and
    // fits, 1 goes past it and trips. The new op's own reason takes no part in this sum.
    const int64_t json = static_cast<int64_t>(replay::to_json_bytes(op).size());
    // Every filler row counts its blob and its one-byte reason.
    const int64_t blob = c.bytes_over ? engine::kQuarantineByteQuota - json - 1 + *c.bytes_over : 1;
    // The rows go straight into the table after the engine was built, so the engine's own set does
    // not know them. The quota can trip only if it is measured on the table. Each filler has its
    // own origin, since an origin has one row.
    for (int i = 0; i < c.filler_rows; ++i) {
      must_exec(
          s.space.conn,
          fmt::format("INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, reason, "
                      "error_stage, validator_ver, at) VALUES ('filler-{}', 'X', 1, "
                      "zeroblob({}), 'r', 'shape', 8, 't')",
                      i, blob));
    }

    Outputs outputs = s.frame({op});
    const ev::OpQuarantined parked{a.device, a.device, shape_error(op)};
    // The breaker event comes before the parking event, and the order in this vector is part of
    // the check.
    const std::vector<EngineEvent> expected =
        c.trips ? std::vector<EngineEvent>{ev::BreakerTripped{kQuotaReason}, parked}
                : std::vector<EngineEvent>{parked};
    EXPECT_EQ(events_of(outputs), expected) << describe(outputs);
    EXPECT_EQ(s.engine.breaker, c.trips ? std::optional<std::string>(kQuotaReason) : std::nullopt);
    // The reason must be stored as well as held in memory. Without a trip the key has no value at
    // all, not an empty one.
    EXPECT_EQ(
        must(s.space.conn.query_text("SELECT value FROM sync_meta WHERE key = 'poison_breaker'")),
        c.trips ? std::optional<std::string>(kQuotaReason) : std::nullopt);
    EXPECT_TRUE(row_of(s, a.device).has_value());
    // The op that goes over the quota still gets its row: the quota sets the breaker and does not
    // refuse the parking.
    EXPECT_EQ(row_count(s), c.filler_rows + 1);
    EXPECT_EQ(s.engine.quarantined, std::set<std::string>{a.device});
  }
}

TEST(EngineQuarantine, ParkingAnOriginThatHasARowKeepsOnlyItsFirstRelay) {
  EngineSpace s;
  Peer a('A');
  // A row this engine does not know of yet (it is read at construction).
  must_exec(
      s.space.conn,
      "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, "
      "relay_from_first, relay_from_last, validator_ver, at) VALUES ('" +
          a.device + "', 'OLD', 9, '" + std::string(64, 'a') +
          "', '旧原因', 'apply', 'first-relay', 'last-relay', 3, '2020-01-01T00:00:00Z')");
  // Neither of the two relays in the old row, so the checks can tell which column was kept and
  // which was written.
  const std::string relay = device_id('C');
  auto op = bad_stage(a, id_of('E'), "没有这一列");
  // The engine was built before the row was inserted and so does not treat the origin as parked.
  // That lets the frame through to judgement, and parking then meets the existing row.
  s.frame(relay, a.device, {op});

  auto row = row_of(s, a.device);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->relay_first, "first-relay");
  EXPECT_EQ(row->relay_last, relay);
  EXPECT_EQ(row->op_id, op.op_id);
  EXPECT_EQ(row->origin_seq, 1);
  EXPECT_EQ(row->blob, replay::to_json_bytes(op));
  // The old row held a digest. It has to be cleared when the new op is stored whole, or the row
  // would describe two different ops.
  EXPECT_EQ(row->sha256, std::nullopt);
  EXPECT_EQ(row->reason, shape_error(op));
  EXPECT_EQ(row->stage, "shape");
  EXPECT_EQ(row->validator_ver, 8);
  EXPECT_NE(row->at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(row_count(s), 1);
}

// An origin whose item exists (seq 1 applied) and whose op at seq 2 an older
// validator parked.
struct ParkedByOldValidator {
  EngineSpace s;
  Peer a{'A'};
  const std::string item = id_of('E');

  // Uses up seq 1, so the next op a test builds on this peer has seq 2 and follows directly on the
  // log.
  ParkedByOldValidator() { s.frame({a.op("item", item, "create", item_create())}); }

  // Writes the row and builds the engine again, which reads it.
  void park(const replay::RemoteOp& op, const std::optional<std::string>& relay_last,
            int64_t validator_ver = 7) {
    // The row has to be there before the rebuild, because the engine reads the parked origins when
    // it is built.
    insert_row(s, a.device, op, replay::to_json_bytes(op), validator_ver, relay_last);
    s.rebuild();
    // A failed ASSERT leaves park() but not the test that called it, so the later checks of that
    // test still run.
    ASSERT_EQ(s.engine.quarantined, std::set<std::string>{a.device});
  }

  Outputs reverify() {
    Outputs outputs;
    must_ok(s.engine.reverify_quarantined(s.space.conn, s.space.clock, outputs));
    return outputs;
  }

  std::string content() {
    return cell(s.space.conn, "SELECT content FROM items WHERE id = ?1", item);
  }
};

TEST(EngineQuarantine, AnOpThatNowPassesIsReleasedAndApplied) {
  ParkedByOldValidator p;
  auto edit = p.a.op("item", p.item, "set_field", set_field("content", "放行后的内容"));
  p.park(edit, device_id('C'));

  Outputs outputs = p.reverify();
  // What the origin sent while it was parked was not buffered, so a release asks for its ops again
  // from the watermark plus one, here 1 + 1 = 2.
  EXPECT_EQ(wants_of(outputs), (std::vector<BroadcastWant>{{p.a.device, 2}})) << describe(outputs);
  EXPECT_TRUE(events_of(outputs).empty()) << describe(outputs);
  EXPECT_FALSE(row_of(p.s, p.a.device).has_value());
  EXPECT_TRUE(p.s.engine.quarantined.empty());
  EXPECT_EQ(p.s.watermark_of(p.a.device), 2) << "the pass ends with a drain";
  EXPECT_EQ(p.content(), "放行后的内容");
  // The slot made for the released op goes away once the drain has emptied it.
  EXPECT_TRUE(p.s.engine.slots.empty());
  EXPECT_FALSE(p.s.engine.reverify_more);
  EXPECT_FALSE(p.s.engine.reverify_due);

  // The origin's frames flow again.
  p.s.frame({p.a.op("item", p.item, "set_field", set_field("content", "又改了"))});
  EXPECT_EQ(p.s.watermark_of(p.a.device), 3);
  EXPECT_EQ(p.content(), "又改了");
}

TEST(EngineQuarantine, AReleasedOpIsBufferedWithTheRelayLastRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> relay_last;
    std::string from;
  };
  const Case cases[] = {
      {"recorded relay", device_id('C'), device_id('C')},
      {"no relay recorded", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedByOldValidator p;
    // Parked at seq 3 while the log holds seq 1: released, it waits for 2.
    p.a.next_seq = 3;
    // Nothing in this test supplies seq 2, so the released op has to stay in the buffer, where its
    // recorded relay can be looked at.
    auto edit = p.a.op("item", p.item, "set_field", set_field("content", "等待前驱"));
    p.park(edit, c.relay_last);

    Outputs outputs = p.reverify();
    EXPECT_EQ(wants_of(outputs), (std::vector<BroadcastWant>{{p.a.device, 2}}))
        << describe(outputs);
    // Release depends on the verdict alone: the origin is free again although its op can't be
    // applied yet.
    EXPECT_TRUE(p.s.engine.quarantined.empty());
    ASSERT_TRUE(p.s.engine.slots.contains(p.a.device));
    const auto& slot = p.s.engine.slots.at(p.a.device);
    ASSERT_TRUE(slot.pending.contains(3));
    EXPECT_EQ(slot.pending.at(3).op, edit);
    EXPECT_EQ(slot.pending.at(3).from, c.from);
    // The slot remembers from where it has asked, in line with the single Want above: release and
    // gap do not each send one.
    EXPECT_EQ(slot.wanted_from, std::optional<int64_t>(2));
    EXPECT_EQ(p.s.watermark_of(p.a.device), 1);
  }
}

TEST(EngineQuarantine, AReleasedOpThatFailsToApplyIsParkedAgainUnderThisValidator) {
  ParkedByOldValidator p;
  // Well formed, so it passes the shape check, but the item exists.
  auto again = p.a.op("item", p.item, "create", item_create());
  p.park(again, std::nullopt);

  Outputs outputs = p.reverify();
  const std::string reason = fmt::format("回放异常:item {} 的 create 撞上已存在的行", p.item);
  // The row had no last relay, so the op was buffered as coming from "unknown", and that name now
  // appears as the relay of the new parking.
  EXPECT_EQ(events_of(outputs),
            (std::vector<EngineEvent>{ev::OpQuarantined{p.a.device, "unknown", reason}}))
      << describe(outputs);
  auto row = row_of(p.s, p.a.device);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->validator_ver, 8);
  EXPECT_EQ(row->stage, "apply");
  EXPECT_EQ(row->reason, reason);
  // The old row said first-relay. Its loss shows that the release deleted the row and the failed
  // apply wrote a new one, unlike parking over an existing row, which keeps the first relay.
  EXPECT_EQ(row->relay_first, "unknown");
  EXPECT_EQ(p.s.engine.quarantined, std::set<std::string>{p.a.device});
  EXPECT_FALSE(p.s.engine.reverify_more);

  // This build does not judge it again.
  Outputs second = p.reverify();
  // The new row carries version 8, the current one, so it no longer counts as judged by an older
  // validator. Without that stamp each pass would release and park the op again.
  EXPECT_TRUE(second.empty()) << describe(second);
  EXPECT_EQ(row_of(p.s, p.a.device)->validator_ver, 8);
}

TEST(EngineQuarantine, ARowThatStillFailsOrDoesNotDecodeIsRestampedAndStays) {
  struct Case {
    const char* name;
    bool decodes;
  };
  for (const Case c :
       {Case{"still fails the shape check", true}, Case{"blob does not decode", false}}) {
    SCOPED_TRACE(c.name);
    ParkedByOldValidator p;
    auto op = bad_stage(p.a, p.item, "没有这一列");
    // Written without park(), which would store the op's real JSON; the second case needs bytes
    // that are not JSON.
    insert_row(p.s, p.a.device, op,
               c.decodes ? replay::to_json_bytes(op) : std::string("{不是 JSON"), 7,
               device_id('C'));
    p.s.rebuild();
    auto before = row_of(p.s, p.a.device);

    Outputs outputs = p.reverify();
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
    auto after = row_of(p.s, p.a.device);
    ASSERT_TRUE(after.has_value());
    // The version is the one column of these checks that moves. It keeps the row from being picked
    // up again, while the old reason and relay stay as they were.
    EXPECT_EQ(after->validator_ver, 8);
    EXPECT_EQ(after->blob, before->blob);
    EXPECT_EQ(after->reason, before->reason);
    EXPECT_EQ(after->relay_last, before->relay_last);
    EXPECT_EQ(p.s.engine.quarantined, std::set<std::string>{p.a.device});
    EXPECT_TRUE(p.s.engine.slots.empty());
    EXPECT_EQ(p.s.watermark_of(p.a.device), 1);
  }
}

TEST(EngineQuarantine, APassThatReadsAFullBatchLeavesAnotherPassDue) {
  struct Case {
    const char* name;
    int eligible;  // rows judged by an older validator
    int current;   // rows already judged by this one
    // A pass that finds 16 eligible rows can't tell whether more are left, so it leaves the next
    // pass due even when there are none. With 3 eligible rows the batch is not full, and the 14
    // current ones do not count towards it.
    bool due_after_first;
  };
  const Case cases[] = {
      {"16 eligible rows", 16, 0, true},
      {"3 eligible rows among 17", 3, 14, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    for (int i = 0; i < c.eligible + c.current; ++i) {
      // The blobs can't be decoded, so no row is released and the number of rows stays the same
      // through both passes.
      must_exec(
          s.space.conn,
          fmt::format("INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, reason, "
                      "error_stage, validator_ver, at) VALUES ('origin-{:02}', 'X', 1, "
                      "CAST('不可解' AS BLOB), 'r', 'shape', {}, 't')",
                      i, i < c.eligible ? 7 : 8));
    }
    s.rebuild();
    ASSERT_TRUE(s.engine.reverify_due);
    Outputs outputs;
    must_ok(s.engine.reverify_quarantined(s.space.conn, s.space.clock, outputs));
    EXPECT_EQ(s.engine.reverify_due, c.due_after_first);
    // One pass has stamped all the old rows: 16 + 0 = 16 in the first case, 3 + 14 = 17 in the
    // second.
    EXPECT_EQ(must(s.space.conn.query_int(
                  "SELECT COUNT(*) FROM sync_quarantine WHERE validator_ver = 8")),
              std::optional<int64_t>(c.eligible + c.current));
    // Whatever the first pass left, the next one finds nothing to do.
    must_ok(s.engine.reverify_quarantined(s.space.conn, s.space.clock, outputs));
    EXPECT_FALSE(s.engine.reverify_due);
    // Both passes write into the same outputs, so this covers the first one too.
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
  }
}

}  // namespace
}  // namespace quorvel::testing
