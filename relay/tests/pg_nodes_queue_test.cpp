// The queue from node to node: every field of every kind through a post
// and a take, the order and the row and byte limits of a take, and a take
// and a withdraw racing for the same rows. Also the text[] parameter that
// carries device ids to the server.
#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "pg_nodes_fixture.h"

namespace quorvel::relay::nodes_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An event of `kind` with every field set, the numbers past what a signed
// bigint holds, so that a column mixed up or a value not bit-cast shows.
Event full_event(NodeId to, EventKind kind, int n) {
  Event event;
  event.to_node = to;
  event.kind = kind;
  event.from_node = 1000 + n;
  // conn below starts 100 higher, so for n from 1 to 10 the two ranges do not meet and swapped
  // columns would show.
  event.from_conn = kHighConn + static_cast<uint64_t>(n);
  event.account = "account " + std::to_string(n);
  event.device = "device " + std::to_string(n);
  event.from_device = "from " + std::to_string(n);
  // Odd numbers use "*" and even ones the device's own name, so both forms make the trip.
  event.to = n % 2 ? "*" : event.device;
  event.conn = kHighConn + 100 + static_cast<uint64_t>(n);
  event.ref = kHighRef + static_cast<uint64_t>(n);
  event.flag = n % 2 == 1;
  // Set only when n divides by 3 (3, 6 and 9 in the test below); the others check that an empty
  // code comes back empty.
  event.code = n % 3 ? "" : "busy";
  // Length and content both depend on n: 3 gives three bytes of 0xF3. The byte value would wrap
  // past n = 15.
  event.blob.assign(static_cast<size_t>(n), static_cast<uint8_t>(0xF0 + n));
  return event;
}

TEST_F(PgNodesTest, EveryKindComesBackFieldForFieldInOrderToItsNodeOnly) {
  TestNode a = start_node(), b = start_node();
  // The list is kept by hand, so a new kind is covered only once it is added here.
  const EventKind kinds[] = {EventKind::Peer,       EventKind::Roster,  EventKind::Kick,
                             EventKind::Direct,     EventKind::Answer,  EventKind::Mail,
                             EventKind::PairJoined, EventKind::PairMsg, EventKind::PairEnd,
                             EventKind::Err};
  std::vector<Event> posted;
  int n = 0;
  for (EventKind kind : kinds) {
    // Raised before use, so numbering starts at 1 and even the first event has a blob. Odd numbers
    // go to a and even ones to b, which interleaves the two queues within one post.
    ++n;
    posted.push_back(full_event(n % 2 ? a.id : b.id, kind, n));
  }
  std::vector<int64_t> ids = must(a.nodes.post(posted));
  ASSERT_EQ(ids.size(), posted.size());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "ids rise in the order posted";
  std::vector<Event> for_a, for_b;
  for (size_t i = 0; i < posted.size(); ++i) {
    // The expected events take over the returned ids, so the comparison also checks which id
    // belongs to which event.
    posted[i].id = ids[i];
    (posted[i].to_node == a.id ? for_a : for_b).push_back(posted[i]);
  }

  EXPECT_THAT(must(b.nodes.take(b.id, 100, SIZE_MAX)), ElementsAreArray(for_b));
  EXPECT_THAT(must(b.nodes.take(a.id, 100, SIZE_MAX)), ElementsAreArray(for_a))
      << "any record may take for any node; the queue is by node";
  EXPECT_THAT(must(a.nodes.take(a.id, 100, SIZE_MAX)), IsEmpty()) << "taken means removed";
  EXPECT_THAT(must(a.nodes.post({})), IsEmpty());
}

TEST_F(PgNodesTest, TakeStopsAtTheRowOrByteLimitButAlwaysTakesTheFirst) {
  struct Case {
    const char* says;
    std::vector<size_t> blobs;
    size_t max_rows;
    size_t max_bytes;
    size_t taken;
  };
  // The byte limit counts blob bytes. With 45, 10 + 20 fits and the next 30 would make 60, so two
  // rows are taken; with 60 the third fits exactly. For {1, 100, 1} the take stops at the 100 and
  // does not reach past it for the last row, which would break the order.
  const Case cases[] = {
      {"the row limit", {10, 20, 30, 40}, 2, SIZE_MAX, 2},
      {"the byte limit between rows", {10, 20, 30, 40}, 10, 45, 2},
      {"a byte limit met exactly", {10, 20, 30, 40}, 10, 60, 3},
      {"a first row larger than the limit goes alone", {100, 1, 1}, 10, 50, 1},
      {"a large row later waits for the next take", {1, 100, 1}, 10, 50, 1},
      {"rows without blobs pass any byte limit", {0, 0, 0}, 10, 0, 3},
      {"everything when both limits are wide", {5, 5, 5}, 10, 1000, 3},
  };
  // Both nodes serve all cases, so each case has to leave both queues empty: the second take and
  // the other node's take at the end do that.
  TestNode node = start_node(), other = start_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<Event> events;
    for (size_t size : c.blobs) {
      Event event = direct(node.id, other.id, 1, events.size(), "d");
      event.blob.assign(size, 0x42);
      events.push_back(event);
    }
    // Another node's rows in between never join this node's batch.
    events.insert(events.begin() + 1, direct(other.id, node.id, 1, 99, "x", {1, 2, 3}));
    std::vector<int64_t> ids = must(node.nodes.post(events));
    // The other node's row sits at index 1 of the post, so its id is dropped before comparing with
    // what this node takes.
    ids.erase(ids.begin() + 1);

    std::vector<Event> first = must(node.nodes.take(node.id, c.max_rows, c.max_bytes));
    ASSERT_EQ(first.size(), c.taken);
    std::vector<Event> rest = must(node.nodes.take(node.id, 100, SIZE_MAX));
    std::vector<int64_t> order;
    for (const auto* batch : {&first, &rest}) {
      for (const Event& event : *batch) order.push_back(event.id);
    }
    EXPECT_EQ(order, ids) << "oldest first, each once, the rest in the next take";
    // Exactly the one foreign row is still there, so neither take above removed it.
    EXPECT_EQ(must(other.nodes.take(other.id, 100, SIZE_MAX)).size(), 1u);
  }
}

TEST_F(PgNodesTest, WithdrawRemovesOnlyWhatIsStillQueued) {
  TestNode node = start_node();
  const std::vector<Event> events{direct(node.id, node.id, 1, 1, "d"),
                                  direct(node.id, node.id, 1, 2, "d"),
                                  direct(node.id, node.id, 1, 3, "d")};
  std::vector<int64_t> ids = must(node.nodes.post(events));
  ASSERT_EQ(must(node.nodes.take(node.id, 1, SIZE_MAX)).size(), 1u);

  // Asked out of order, with ids[0] already taken and one id that no row has. The result is
  // expected in rising order, not in the order asked.
  const std::vector<int64_t> asked{ids[2], ids[0], ids[1], 999'999};
  EXPECT_THAT(must(node.nodes.withdraw(asked)), ElementsAre(ids[1], ids[2]))
      << "the taken one and the unknown one are passed over";
  EXPECT_THAT(must(node.nodes.withdraw(asked)), IsEmpty());
  EXPECT_THAT(must(node.nodes.withdraw({})), IsEmpty());
  EXPECT_THAT(must(node.nodes.take(node.id, 100, SIZE_MAX)), IsEmpty());
}

TEST_F(PgNodesTest, ATakeAndAWithdrawRacingForTheSameRowsWinEachRowOnce) {
  constexpr int kEvents = 300;
  TestNode node = start_node(), sender = start_node();
  // How the two sides interleave differs from run to run, so the race is repeated. Each round
  // starts from an empty queue, since the previous one accounted for all its rows.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Event> events;
    for (int i = 0; i < kEvents; ++i) {
      events.push_back(direct(node.id, sender.id, 1, static_cast<uint64_t>(i), "d", {1}));
    }
    std::vector<int64_t> ids = must(sender.nodes.post(events));

    std::vector<int64_t> taken, withdrawn;
    std::vector<std::string> errors;
    at_once(
        [&] {
          for (;;) {
            auto batch = node.nodes.take(node.id, 7, SIZE_MAX);
            if (!batch.ok()) {
              errors.push_back(batch.error().message);
              return;
            }
            // Nothing is posted while the two run, so an empty batch ends this side.
            if (batch.value().empty()) return;
            for (const Event& event : batch.value()) taken.push_back(event.id);
          }
        },
        [&] {
          // Newest first in small groups, so that the two meet in the
          // middle of the queue.
          for (int end = kEvents; end > 0; end -= 5) {
            // The first group covers indexes 295 to 299 and the last 0 to 4. The max matters only
            // if kEvents stops being a multiple of 5.
            std::vector<int64_t> group(ids.begin() + std::max(0, end - 5), ids.begin() + end);
            auto removed = sender.nodes.withdraw(group);
            if (!removed.ok()) {
              errors.push_back(removed.error().message);
              return;
            }
            // Counts what withdraw reports as removed, not what was asked for, because the take
            // may have won some of the group.
            withdrawn.insert(withdrawn.end(), removed.value().begin(), removed.value().end());
          }
        });
    // Checked before the rows, because a side that stopped on an error may leave rows behind and
    // the comparison would not say why.
    ASSERT_THAT(errors, IsEmpty());
    std::vector<int64_t> all = taken;
    all.insert(all.end(), withdrawn.begin(), withdrawn.end());
    // The ids were returned in rising order, so the sorted union has to equal them: a row lost
    // makes it shorter, a row won twice makes it longer.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, ids) << taken.size() << " taken, " << withdrawn.size()
                        << " withdrawn: every row once, none twice";
    // Not sorted beforehand: the takes have to go oldest first across batches, even with rows
    // withdrawn in between.
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  }
}

TEST_F(PgNodesTest, ATextArrayCarriesAwkwardStringsUnchanged) {
  // In PostgreSQL's text form of an array, commas, braces, quotes and backslashes have meaning, an
  // unquoted NULL is a null, outer spaces are dropped, and an empty string needs quotes. Each of
  // these would come back changed if it were not escaped.
  const std::vector<std::string> values{
      "plain", "with,comma", "{braces}",  "\"quoted\"", "back\\slash",  "\\\"",     "NULL",  "null",
      "",      "  spaced  ", "tab\there", "new\nline",  "ünïcødé 设备", "'single'", "a\\\\b"};
  auto conn = must(store::pg::Connection::open(conninfo()));
  // The ordinality column gives each element its position, so the order can be compared as well;
  // the second column tells a real NULL from the word.
  auto rows =
      must(conn.exec("SELECT v, v IS NULL FROM unnest($1) WITH ORDINALITY AS t (v, n) "
                     "ORDER BY n",
                     {store::pg::text_array(values)}));
  std::vector<std::string> back;
  for (int i = 0; i < rows.count(); ++i) {
    EXPECT_FALSE(must(rows.bool_at(i, 1))) << "element " << i << " read as NULL";
    back.push_back(must(rows.text_at(i, 0)));
  }
  EXPECT_EQ(back, values);

  // An empty list has to arrive as an array of no elements: cardinality would be 1 for a single
  // empty string and NULL for a null array.
  auto none = must(conn.exec("SELECT cardinality($1)", {store::pg::text_array({})}));
  EXPECT_EQ(must(none.int_at(0, 0)), 0);
}

}  // namespace
}  // namespace quorvel::relay::nodes_test
