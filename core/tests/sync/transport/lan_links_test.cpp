// The LAN link table on loopback links: which link of a peer stays, the
// count limit, the per-link and per-space byte budgets with their
// evictions, the queue limits, generations and silence on virtual time,
// and a replaced link's connection closing.
#include <gtest/gtest.h>

#include <map>

#include "sync/lan/roster_gate.h"
#include "sync/transport/deck_fixture.h"
#include "sync/transport/lan_rig.h"

namespace quorvel::sync::transport {
namespace {

using testing::LanRig;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;

const std::string kBudgetText = "本空间 lan 发送预算耗尽(32 MiB):摘的是积压最多的那条";

// Each frame is filler bytes: these tests look only at sizes and counts, and nothing here decodes
// a frame.
SharedFrame frame_of(uint64_t bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes, uint8_t{0x5A}); }

// Links for `peers`, installed in order (generations 1, 2, ...); the far
// ends are kept so that no connection closes under the table.
struct Linked {
  LanRig rig;
  std::map<std::string, std::unique_ptr<boost::asio::ip::tcp::socket>> far;

  explicit Linked(const std::vector<std::string>& peers) {
    for (const std::string& peer : peers) add(peer);
  }
  // Installs without asking admit, so a test picks the id itself. The generation is drawn first,
  // which gives the peers 1, 2, 3 in the order they are added. For a peer already linked, the old
  // far end is destroyed only after install has put the new link in its place.
  void add(const std::string& peer, uint8_t id_first = 0x80) {
    auto [link, end] = rig.connect(peer, id_first);
    rig.table.install(++rig.table.next_generation, "me", std::move(link), ServeCtx{}, rig.now);
    far[peer] = std::move(end);
  }
  // Queues `mib` MiB to the peer in 1 MiB frames (nothing drains: the loop
  // does not run).
  void fill(const std::string& peer, uint64_t mib) {
    // One shared buffer is queued again and again. The budgets count it at every enqueue, so 7 MiB
    // queued costs the test 1 MiB of memory.
    const SharedFrame one = frame_of(kMiB);
    for (uint64_t i = 0; i < mib; ++i) {
      LanEnqueued put = rig.table.enqueue(peer, one);
      ASSERT_FALSE(put.failure) << peer;
      ASSERT_TRUE(put.evicted.empty()) << peer;
    }
  }
  uint64_t queued(const std::string& peer) { return rig.table.links.at(peer).queues->queued_bytes.load(); }
};

TEST(LanLinkTableTest, APeerKeepsTheLinkWithTheSmallerIdAndTheTableAtMostSixteen) {
  const std::string kKept = "同对端已有链路且它的 link_id 更小(按 §7 二级规则保留在位那条)";
  struct Case {
    const char* what;
    uint8_t installed;
    uint8_t arriving;
    bool admitted;
  } cases[] = {
      {"a smaller id replaces", 0x80, 0x7F, true},
      {"a greater id is refused", 0x80, 0x81, false},
      {"an equal id keeps the installed one", 0x80, 0x80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Linked linked({"peer-a"});
    // connect sets the first id byte and leaves the rest zero, so that byte alone decides: 0x7F is
    // below 0x80 and replaces it, while 0x81 and an equal 0x80 are refused.
    linked.rig.table.links.at("peer-a").link_id[0] = c.installed;
    auto [link, far] = linked.rig.connect("peer-a", c.arriving);
    Status admitted = linked.rig.table.admit(link);
    EXPECT_EQ(admitted.ok(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(admitted.error().message, kKept);
    }
  }

  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(fmt::format("peer-{:02}", i));
  // peer-00 to peer-15 fill the table with generations 1 to 16, so peer-16 would be the
  // seventeenth link.
  Linked full(sixteen);
  auto [stranger, far1] = full.rig.connect("peer-16");
  Status refused = full.rig.table.admit(stranger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "本空间局域网链路已满(16 条):新对端的直连不可用");
  auto [replacement, far2] = full.rig.connect("peer-03", 0x01);
  EXPECT_TRUE(full.rig.table.admit(replacement).ok()) << "a replacement is never refused for the count";
  full.rig.table.install(++full.rig.table.next_generation, "me", std::move(replacement), ServeCtx{}, full.rig.now);
  EXPECT_EQ(full.rig.table.live(), 16u);
  // peer-03 held generation 4. The first sixteen installs used up 1 to 16, so its new link gets
  // 17.
  EXPECT_EQ(full.rig.table.links.at("peer-03").generation, 17u);
}

TEST(LanLinkTableTest, BudgetsOfALinkAndOfTheSpace) {
  struct Case {
    const char* what;
    std::map<std::string, uint64_t> mib;  // queued before, per peer
    std::string target;
    uint64_t bytes;
    std::vector<std::string> evicted;
    std::optional<std::string> failure;  // the target's reason
  } cases[] = {
      {"the heaviest goes to make room",
       {{"a", 7}, {"b", 1}, {"c", 6}, {"d", 6}, {"e", 6}, {"f", 6}}, "b", kMiB, {"a"}, std::nullopt},
      {"the heaviest is the target itself",
       {{"a", 7}, {"b", 1}, {"c", 6}, {"d", 6}, {"e", 6}, {"f", 6}}, "a", kMiB, {}, kBudgetText},
      {"of equal heaviest the first peer goes",
       {{"a", 2}, {"b", 6}, {"c", 6}, {"d", 6}, {"e", 6}, {"f", 6}}, "a", kMiB, {"b"}, std::nullopt},
      {"a link with nothing queued is never evicted",
       {{"a", 0}, {"b", 8}, {"c", 8}, {"d", 8}, {"e", 8}}, "a", kMiB, {"b"}, std::nullopt},
      {"exactly 8 MiB on a link is taken", {{"a", 7}}, "a", kMiB, {}, std::nullopt},
      {"one byte over 8 MiB drops the link", {{"a", 7}}, "a", kMiB + 1, {}, "链路发送队列超字节上界(8 MiB)"},
  };
  // The first four cases start with exactly 32 MiB queued, so one more frame needs room. In the
  // first, 7 + 1 + 4 × 6 + 1 makes 33 MiB, and dropping a leaves 26. In the second, a's 8 MiB
  // would pass the limit of its link, yet a is the heaviest and loses its link to the space's
  // budget. The last two queue to one peer alone, so only the 8 MiB limit of a link can apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> peers;
    for (const auto& entry : c.mib) peers.push_back(entry.first);
    Linked linked(peers);
    for (const auto& [peer, mib] : c.mib) linked.fill(peer, mib);
    // Taken before the enqueue, because a dropped link is no longer in the table to ask, and its
    // error must still name the generation it had.
    std::map<std::string, uint64_t> generations;
    for (const auto& [peer, link] : linked.rig.table.links) generations[peer] = link.generation;

    LanEnqueued put = linked.rig.table.enqueue(c.target, frame_of(c.bytes));

    std::vector<std::string> evicted;
    for (const auto& [peer, failure] : put.evicted) {
      evicted.push_back(peer);
      // An evicted link's error carries its own generation and not the target's: in the first case
      // a reports 1, while the frame went to b, generation 2.
      EXPECT_EQ(failure, (LanSendErr{kBudgetText, generations[peer]}));
      EXPECT_FALSE(linked.rig.table.links.contains(peer));
    }
    EXPECT_EQ(evicted, c.evicted);
    if (c.failure) {
      ASSERT_TRUE(put.failure);
      EXPECT_EQ(*put.failure, (LanSendErr{*c.failure, generations[c.target]}));
      EXPECT_FALSE(linked.rig.table.links.contains(c.target));
      EXPECT_EQ(linked.rig.table.live(), c.mib.size() - 1) << "no other link is touched";
    } else {
      EXPECT_FALSE(put.failure);
      EXPECT_EQ(linked.queued(c.target), c.mib.at(c.target) * kMiB + c.bytes);
    }
    EXPECT_LE(linked.rig.table.budget_probe().total_bytes, 32 * kMiB);
  }
}

TEST(LanLinkTableTest, QueueLimitsAndUnlinkedPeers) {
  Linked linked({"a", "b", "c"});
  LanLinks& table = linked.rig.table;

  LanEnqueued unlinked = table.enqueue("z", frame_of(10));
  EXPECT_TRUE(unlinked.evicted.empty());
  // A peer without a link yields a failure that is present but default-valued, which is not the
  // same as no failure.
  EXPECT_EQ(unlinked.failure, LanSendErr{});
  EXPECT_EQ(table.enqueue_serve("z", testing::blob_job("z", 10)), LanSendErr{});

  const SharedFrame small = frame_of(16);
  // 256 frames of 16 bytes make 4 KiB, far below the byte limits, so the refusal of the next frame
  // comes from the frame count alone. It also costs the peer its link.
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(table.enqueue("a", small).failure);
  EXPECT_EQ(table.enqueue("a", small).failure, (LanSendErr{"链路发送队列已满(256 帧)", 1}));
  EXPECT_FALSE(table.links.contains("a"));

  for (int i = 0; i < 4; ++i) ASSERT_FALSE(table.enqueue_serve("b", testing::blob_job("b", 10)));
  EXPECT_EQ(table.enqueue_serve("b", testing::blob_job("b", 10)), (LanSendErr{"图字节供流队列已满(4 笔)", 2}));
  EXPECT_FALSE(table.links.contains("b"));

  // The write pump has ended: its queues are closed.
  table.links.at("c").queues->close();
  EXPECT_EQ(table.enqueue("c", small).failure, (LanSendErr{"链路写端已收场", 3}));
  EXPECT_EQ(table.budget_probe().total_bytes, 0u) << "a refused frame is not counted";
}

TEST(LanLinkTableTest, GenerationsAndSilenceOnVirtualTime) {
  Linked linked({"a", "b"});
  LanLinks& table = linked.rig.table;
  const LanTime installed = linked.rig.now;
  EXPECT_EQ(table.links.at("a").generation, 1u) << "the first link of a table";
  EXPECT_TRUE(table.holds("b", 2));
  EXPECT_FALSE(table.holds("b", 1));

  // b is replaced by a link with a smaller id: reports of generation 2
  // are stale now and refresh nothing.
  linked.add("b", 0x01);
  // Were this stale report taken, b would count as heard at 80 s and would not be silent at 90 s
  // below.
  EXPECT_FALSE(table.touch("b", 2, installed + 80s));
  EXPECT_FALSE(table.close("b", 2));
  // a is heard one second after its install, which moves its silence from 90 s to 91 s.
  EXPECT_TRUE(table.touch("a", 1, installed + 1s));

  struct Case {
    std::chrono::seconds after;
    std::vector<std::pair<std::string, uint64_t>> silent;
    std::vector<std::string> alive;
  } cases[] = {
      {89s, {}, {"a", "b"}},
      {90s, {{"b", 3}}, {"a"}},
      {91s, {{"a", 1}, {"b", 3}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    // beats only reports and removes nothing: b is listed at 90 s and again at 91 s, and is still
    // there for close afterwards.
    LanBeats beats = table.beats(installed + c.after);
    EXPECT_EQ(beats.silent, c.silent);
    EXPECT_EQ(beats.alive, c.alive);
  }

  EXPECT_TRUE(table.close("b", 3));
  EXPECT_EQ(table.peers(), std::vector<std::string>{"a"});
}

TEST(LanLinkTableTest, DeniedPeersAreNamedByPeerAndGeneration) {
  Linked linked({"a", "b", "c"});
  lan::NewlyDenied denied;
  denied.old_allowed = lan::DeviceSet{"a", "b", "c"};
  denied.new_allowed = lan::DeviceSet{"b"};
  const std::vector<std::pair<std::string, uint64_t>> expected{{"a", 1}, {"c", 3}};
  EXPECT_EQ(linked.rig.table.denied_links(denied), expected);
}

// A link dropped from the table closes its connection: the peer's end
// reads the end of the stream.
TEST(LanLinkTableTest, ADroppedOrReplacedLinkClosesItsConnection) {
  testing::DeckDevices devices(1);
  // This test runs the loop and with it the links' pumps, so they get a real serving context, from
  // devices that outlive each rig.
  ServeCtx serve = devices.carrier.deck(0).serve_ctx();
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "closed");
    LanRig rig;
    auto [first, far_first] = rig.connect("a", 0x80);
    rig.table.install(1, "me", std::move(first), serve, rig.now);
    // Holds the new link's far end past the block below. Were it destroyed there, the new link
    // would see its peer close and could report a fault, which the check at the end forbids.
    std::unique_ptr<boost::asio::ip::tcp::socket> far_second;
    if (replaced) {
      auto [second, far] = rig.connect("a", 0x10);
      rig.table.install(2, "me", std::move(second), serve, rig.now);
      far_second = std::move(far);
    } else {
      ASSERT_TRUE(rig.table.close("a", 1));
    }
    // The closing is work of the rig's loop, which runs only between two calls of the condition,
    // so a blocking read could wait for ever.
    far_first->non_blocking(true);
    bool ended = false;
    ASSERT_TRUE(rig.until([&] {
      char byte = 0;
      boost::system::error_code error;
      far_first->read_some(boost::asio::buffer(&byte, 1), error);
      ended = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
      return ended;
    }));
    EXPECT_FALSE(rig.take_fault()) << "a dropped link's pumps end without a fault";
    EXPECT_EQ(rig.table.live(), replaced ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
