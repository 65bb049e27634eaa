// The op-log reads of serving: runs cut to a frame's budget, the origin walk,
// the Hello's bounded watermark map and the vetting of a received one.
#include "sync/ops_serve/log_reads.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "replay/remote_op.h"
#include "support/remote_ops.h"
#include "sync/ops_serve/serve_log.h"
#include "sync/ops_serve/watermarks.h"

namespace quorvel::sync::ops_serve {
namespace {

using testing::device_id;
using testing::must;

// Keeps the order in which the run delivers its ops, so a caller can check sequence as well as
// count.
std::vector<int64_t> seqs_of(const Run& run) {
  std::vector<int64_t> seqs;
  for (const auto& op : run.ops) seqs.push_back(op.origin_seq);
  return seqs;
}

// The payloads sit on both sides of the points where a CBOR head grows: 23 fits in the head byte,
// 24 needs one more byte, 256 two and 65,536 four. Negative n is stored as -1 - n, so -1 becomes 0
// and stays in the head, while -25 becomes 24 and takes the extra byte. Strings have the same
// steps in their length heads.
TEST(EncodedOpLen, CountsExactlyWhatTheWriterWrites) {
  const std::vector<nlohmann::json> payloads = {
      nlohmann::json::object(),
      {{"field", "content"}, {"value", "x"}},
      {{"n", -1}, {"m", -25}, {"big", std::numeric_limits<int64_t>::min()}},
      {{"u", 23u},
       {"v", 24u},
       {"w", 256u},
       {"x", 65'536u},
       {"y", std::numeric_limits<uint64_t>::max()}},
      {{"f", 1.5}, {"t", true}, {"nil", nullptr}},
      {{"s23", std::string(23, 'a')},
       {"s24", std::string(24, 'b')},
       {"s256", std::string(256, 'c')}},
      {{"long", std::string(70'000, 'd')}},
      {{"nested", {{"a", {1, 2, {{"b", "中文"}}}}}}},
      nlohmann::json::array({1, "two", 3.0}),
  };
  for (const auto& payload : payloads) {
    // In shortest form these take one, two, nine and one bytes; -3 is stored as 2.
    for (int64_t seq : {int64_t{1}, int64_t{24}, int64_t{1} << 40, int64_t{-3}}) {
      replay::RemoteOp op{"01J0000000000000000000000A",
                          testing::hlc_text(5, 0, device_id('A')),
                          "item",
                          "entity",
                          "set_field",
                          payload,
                          seq};
      std::vector<uint8_t> written;
      replay::write_cbor(op, written);
      // Only the length is compared with the real writer's output, so a change to the writer that
      // alters a size must be matched in encoded_op_len.
      EXPECT_EQ(replay::encoded_op_len(op), written.size()) << payload.dump() << " seq " << seq;
    }
  }
}

// An entry costs the text head, the origin's bytes and the integer. With a 26-byte origin,
// watermark 23 gives 2 + 26 + 1 = 29 and 24 gives 30; the 23-byte origin drops to a one-byte head.
TEST(EncodedEntryLen, MatchesTheShortestCborForms) {
  struct Case {
    std::string origin;
    int64_t watermark;
    uint64_t expected;
  } cases[] = {
      {device_id('A'), 0, 2 + 26 + 1},  // 26 bytes take a two-byte text head
      {device_id('A'), 23, 2 + 26 + 1},
      {device_id('A'), 24, 2 + 26 + 2},
      {device_id('A'), 65'536, 2 + 26 + 5},
      {device_id('A'), std::numeric_limits<int64_t>::max(), 2 + 26 + 9},
      {device_id('A'), -1, 2 + 26 + 1},
      {std::string(24, 'x'), 1, 2 + 24 + 1},
      {std::string(23, 'x'), 1, 1 + 23 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_entry_len(c.origin, c.watermark), c.expected)
        << c.origin << " " << c.watermark;
  }
  // An empty map is still charged 3 bytes, the fixed part on top of the entries. Below, watermark
  // 1 makes an entry of 29 and watermark 30 one of 30, for 62 in total.
  EXPECT_EQ(estimated_map_size({}), 3u);
  EXPECT_EQ(estimated_map_size({{device_id('A'), 1}, {device_id('B'), 30}}), 3u + 29 + 30);
}

TEST(VetWatermarks, RefusesTheFirstBadEntryInMapOrder) {
  struct Case {
    Watermarks map;
    std::string expected_error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{{device_id('A'), 0}, {device_id('B'), 7}}, ""},
      {{{"0aaaaaaaaaaaaaaaaaaaaaaaaa", 1}},
       "Hello 水位图里的 origin 不是规范设备 id:0aaaaaaaaaaaaaaaaaaaaaaaaa"},
      {{{device_id('A'), -1}}, "Hello 水位图里 " + device_id('A') + " 的水位为负:-1"},
      // "0AAA…" orders before "short", so the negative watermark is found first.
      {{{device_id('A'), -5}, {"short", 1}}, "Hello 水位图里 " + device_id('A') + " 的水位为负:-5"},
  };
  for (const auto& c : cases) {
    // Acceptance hands back the map unchanged together with its estimated size; refusal carries a
    // message naming the offending origin.
    auto vetted = vet_watermarks(c.map);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(vetted.ok()) << vetted.error().message;
      EXPECT_EQ(vetted.value().entries, c.map);
      EXPECT_EQ(vetted.value().size, estimated_map_size(c.map));
    } else {
      ASSERT_FALSE(vetted.ok());
      EXPECT_EQ(vetted.error().message, c.expected_error);
    }
  }
}

// Origins go in as C, A, B, so a walk in insertion order would fail here. The bound is the rowid
// of A's row, which leaves C and A visible and B one rowid too late.
TEST(SnapshotAndSeek, WalkOriginsInByteOrderUnderTheBound) {
  testing::ServeLog log;
  EXPECT_EQ(must(snapshot_rowid(log.conn())), 0);
  EXPECT_EQ(must(seek_origin_after(log.conn(), std::nullopt, kNoBound)), std::nullopt);
  log.add(device_id('C'), 1);
  const int64_t bound = log.add(device_id('A'), 1);
  log.add(device_id('B'), 1);  // after the bound
  EXPECT_EQ(must(snapshot_rowid(log.conn())), bound + 1);
  EXPECT_EQ(must(seek_origin_after(log.conn(), std::nullopt, bound)), device_id('A'));
  // B lies between A and C but its only row is above the bound, so the walk steps over it; the
  // next line lifts the bound and B appears.
  EXPECT_EQ(must(seek_origin_after(log.conn(), device_id('A'), bound)), device_id('C'));
  EXPECT_EQ(must(seek_origin_after(log.conn(), device_id('A'), kNoBound)), device_id('B'));
  EXPECT_EQ(must(seek_origin_after(log.conn(), device_id('C'), kNoBound)), std::nullopt);
}

TEST(ReadRun, CutsAtFiveHundredRowsAndAtTheByteBudget) {
  testing::ServeLog log;
  const std::string a = device_id('A'), b = device_id('B'), c = device_id('C');
  log.add_run(a, 1, 501);
  // Two of these payloads come to about 200,000 bytes and fit in 256 KiB (262,144); a third would
  // make about 300,000.
  const std::string big = R"({"v":")" + std::string(100'000, 'x') + R"("})";
  for (int64_t seq = 1; seq <= 3; ++seq) log.add(b, seq, big);
  log.add(c, 1, R"({"v":")" + std::string(300'000, 'y') + R"("})");
  log.add(c, 2);

  // From 1 there are 501 rows waiting, so 500 come back and the run is not complete; from 3 only
  // 499 remain and it is. Origin c's first op exceeds the budget by itself yet is still returned,
  // since otherwise a reader could never get past it, and seq 2 behind it keeps the run
  // incomplete.
  struct Case {
    std::string name;
    std::string origin;
    int64_t from;
    std::vector<int64_t> expected_first_last;  // first and last seq, or empty
    size_t expected_count;
    bool expected_complete;
  } cases[] = {
      {"500 rows exactly count as cut", a, 1, {1, 500}, 500, false},
      {"the 501st comes next and finishes", a, 501, {501, 501}, 1, true},
      {"499 rows are complete", a, 3, {3, 501}, 499, true},
      {"the third 100 kB op would pass 256 KiB", b, 1, {1, 2}, 2, false},
      {"an op larger than the budget goes alone", c, 1, {1, 1}, 1, false},
      {"past the end is empty and complete", a, 600, {}, 0, true},
  };
  for (const auto& k : cases) {
    // The qualifier is needed: inside a TEST body plain Run finds the member function of
    // testing::Test, not this type.
    ops_serve::Run run = must(read_run(log.conn(), k.origin, k.from, kNoBound));
    auto seqs = seqs_of(run);
    EXPECT_EQ(seqs.size(), k.expected_count) << k.name;
    // The past-the-end case returns no ops, and front() or back() on an empty vector is undefined.
    if (!seqs.empty() && k.expected_first_last.size() == 2) {
      EXPECT_EQ(seqs.front(), k.expected_first_last[0]) << k.name;
      EXPECT_EQ(seqs.back(), k.expected_first_last[1]) << k.name;
    }
    EXPECT_EQ(run.complete, k.expected_complete) << k.name;
  }
}

TEST(ReadRun, ServesOnlyRowsAtOrBelowTheBound) {
  testing::ServeLog log;
  const std::string a = device_id('A');
  log.add(a, 1);
  const int64_t bound = log.add(a, 2);
  log.add(a, 3);
  // Complete is judged against the bound: seq 3 exists in the log, but its row came after the
  // bound, so the run ends at 2 with nothing left to serve.
  ops_serve::Run run = must(read_run(log.conn(), a, 1, bound));
  EXPECT_EQ(seqs_of(run), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(run.complete);
}

TEST(ReadRun, RefusesAPayloadTheStrictReaderRefusesNamingTheOp) {
  // Each of these passes the table's json_valid CHECK.
  for (std::string payload : {R"({"v":1e999})", R"({"v":"\ud800"})", R"({"v":1,"v":2})"}) {
    // A fresh log for each payload keeps origin_seq 2 unique, so the query below finds exactly the
    // bad op.
    testing::ServeLog log;
    log.add(device_id('A'), 1);
    log.add(device_id('A'), 2, payload);
    const std::string op_id =
        must(log.conn().query_text("SELECT op_id FROM oplog WHERE origin_seq = 2")).value();
    // Op 1 is readable, yet the whole run fails instead of returning the ops before the bad one.
    auto run = read_run(log.conn(), device_id('A'), 1, kNoBound);
    ASSERT_FALSE(run.ok()) << payload;
    EXPECT_EQ(run.error().message,
              "内部错:oplog 里 op " + op_id + " 的 payload 不是合法 JSON,无法送出")
        << payload;
  }
}

// The seq to continue from would be the last one plus one, which int64_t cannot hold at its
// maximum, so the read reports an error.
TEST(ReadRun, RefusesAnOriginSeqThatCannotBeFollowed) {
  testing::ServeLog log;
  log.add(device_id('A'), std::numeric_limits<int64_t>::max());
  auto run = read_run(log.conn(), device_id('A'), 1, kNoBound);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message,
            "内部错:" + device_id('A') + " 的 origin_seq 到了 i64::MAX,无法续号");
}

TEST(BoundedWatermarks, WalksSlicesFromTheCursorAndWrapsOnce) {
  testing::ServeLog log;
  for (char fill : {'A', 'B', 'C', 'D', 'E'}) log.add_run(device_id(fill), 1, 2);
  // Room for the 3-byte base and two entries of 29 bytes each, 61 in all.
  const uint64_t two_entries = 3 + 2 * 29;

  // The cursor names the last origin taken, and the next call starts after it. The map is sorted,
  // so its letters don't show the order of the walk: from D it takes E and then A, but reads "AE"
  // with the cursor at A. Once every origin has fitted, the cursor is cleared.
  struct Step {
    std::optional<char> cursor_before;
    uint64_t budget;
    std::string expected_origins;  // fill letters of the map, in order
    std::optional<char> expected_cursor;
  } steps[] = {
      {std::nullopt, two_entries, "AB", 'B'},
      {'B', two_entries, "CD", 'D'},
      {'D', two_entries, "AE", 'A'},         // E, then wraps to A
      {'C', 10'000, "ABCDE", std::nullopt},  // D, E, wrap, A, B, C: all round
      {std::nullopt, 10'000, "ABCDE", std::nullopt},
      {std::nullopt, 5, "A", 'A'},    // a budget below one entry still takes one
      {'E', two_entries, "AB", 'B'},  // at the end already: wraps at once
  };
  for (const auto& step : steps) {
    std::optional<std::string> cursor;
    if (step.cursor_before) cursor = device_id(*step.cursor_before);
    // The call updates cursor in place, so it is checked after the map.
    Watermarks map = must(bounded_watermarks(log.conn(), cursor, step.budget));
    std::string origins;
    for (const auto& [origin, watermark] : map) {
      // The last character of a test device id is its fill letter.
      origins += origin.back();
      // Each origin holds seqs 1 and 2, so its watermark is 2 wherever the slice starts.
      EXPECT_EQ(watermark, 2);
    }
    const std::string label = std::string("from ") + step.cursor_before.value_or('-') + " budget " +
                              std::to_string(step.budget);
    EXPECT_EQ(origins, step.expected_origins) << label;
    std::optional<std::string> expected;
    if (step.expected_cursor) expected = device_id(*step.expected_cursor);
    EXPECT_EQ(cursor, expected) << label;
  }
}

}  // namespace
}  // namespace quorvel::sync::ops_serve
