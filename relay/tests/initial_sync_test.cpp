// The initial sync through the real relay: A makes a snapshot of its space,
// its BootSender's messages are sealed and sent on the Direct lane of the
// relay's test client to B, opened there and fed to B's BootReceiver, and B
// imports the file. A chunk altered on the way, a relay killed mid-stream
// and a snapshot that forges B's own history all leave B as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "bulk_ideas.h"
#include "scenario_steps.h"
#include "support/relay_process.h"
#include "support/remote_ops.h"
#include "support/test_keys.h"
#include "support/three_devices.h"
#include "sync/boot/audit_space.h"
#include "sync/boot/battery.h"
#include "sync/boot/boot_receiver.h"
#include "sync/boot/boot_sender.h"
#include "sync/boot/import_fixture.h"
#include "sync/boot/import_snapshot.h"
#include "sync/crypto/seal.h"
#include "sync/boot/boot_seal.h"

namespace quorvel::sync::boot {
namespace {

namespace fs = std::filesystem;
namespace rt = relay::testing;
using quorvel::testing::must;

#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kItems = 2'000;
#else
constexpr int64_t kItems = 100'000;
#endif

// Changes one sealed frame or one chunk before it is sealed.
enum class Damage { None, SealedFrame, ChunkData };

class InitialSyncThroughRelay : public ::testing::Test {
 protected:
  // Once the snapshot is made: the devices are silent until they stream,
  // and on a slow machine making the bulk snapshot outlasts the relay's
  // idle limit, which would close them first.
  void go_online() {
    relay_ = rt::RelayProcess::start();
    ASSERT_TRUE(relay_);
    a_ = rt::sign_in(relay_->url(), rt::create_account(relay_->url()).device);
    b_device_ = rt::add_device(relay_->url(), a_);
    b_ = rt::sign_in(relay_->url(), b_device_);
    rt::expect_peer(*a_, b_device_.device, true);
  }

  crypto::FrameCtx ctx() const {
    return {a_.device.account, a_.device.device, b_device_.device, crypto::Domain::Snapshot};
  }

  // Streams `snapshot` from A to B until B's receiver completes or fails,
  // the relay being killed after `kill_after` chunks when given. Gives the
  // receiver's outcome (or the failure seen on the way).
  Result<ChunkOutcome> stream(const SnapshotFile& snapshot, const fs::path& recv_dir,
                              std::optional<BootReceiver>& receiver, Damage damage = Damage::None,
                              std::optional<uint32_t> kill_after = std::nullopt) {
    QV_ASSIGN(BootSender sender, BootSender::create(snapshot));
    uint64_t n = 0;
    uint32_t chunks = 0;
    // B only listens while A streams; like a device it pings now and then,
    // or the relay closes it as idle once a slow machine makes the stream
    // outlast the idle limit.
    auto b_heard_at = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() - b_heard_at > std::chrono::seconds(10)) {
        if (!b_->send(sync_proto::ClientMsg{sync_proto::ClientMsg::Ping{}})) return fail("ping failed");
        if (!b_->expect<sync_proto::ServerMsg::Pong>()) return fail("no Pong");
        b_heard_at = std::chrono::steady_clock::now();
      }
      QV_ASSIGN(auto msg, sender.next_msg());
      if (!msg) return fail("the sender ran dry before the receiver completed");
      auto* chunk = std::get_if<BootMsg::Chunk>(&msg->body);
      if (chunk && kill_after && chunks == *kill_after) {
        relay_->kill();
        // The session ends: its receiver goes with it.
        receiver.reset();
        return fail("relay killed");
      }
      if (chunk && damage == Damage::ChunkData && chunk->idx == 1) chunk->data[100] ^= 0x40;
      std::vector<uint8_t> frame = crypto::seal_msg(k_acc_, ctx(), *msg);
      if (chunk && damage == Damage::SealedFrame && chunk->idx == 1) frame[frame.size() / 2] ^= 0x40;
      ++n;
      if (!a_->send(sync_proto::ClientMsg{sync_proto::ClientMsg::Send{n, b_device_.device,
                                                                    sync_proto::Lane::Direct, frame}})) {
        return fail("send failed");
      }
      rt::expect_ack(*a_, n);
      auto deliver = b_->expect<sync_proto::ServerMsg::Deliver>();
      if (!deliver) return fail("no Deliver");
      auto opened = crypto::open_msg<BootMsg>(k_acc_, ctx(), deliver->blob);
      if (!opened.ok()) return fail("the frame does not open");  // dropped as undecodable
      if (auto* offer = std::get_if<BootMsg::Offer>(&opened->body)) {
        QV_ASSIGN(BootReceiver started, BootReceiver::start(recv_dir, deliver->from, offer->transfer,
                                                            offer->bytes, offer->sha256));
        receiver.emplace(std::move(started));
        continue;
      }
      auto& got = std::get<BootMsg::Chunk>(opened->body);
      ++chunks;
      QV_ASSIGN(ChunkOutcome outcome,
                receiver->on_chunk(deliver->from, got.transfer, got.idx, got.last, got.data));
      if (outcome == ChunkOutcome::Complete) return outcome;
    }
  }

  const std::array<unsigned char, 32> k_acc_ = quorvel::testing::key_of(0x21);
  std::unique_ptr<rt::RelayProcess> relay_;
  rt::Online a_, b_;
  rt::TestDevice b_device_;
};

bool empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

TEST_F(InitialSyncThroughRelay, ABulkSpaceArrivesWholeAndTheBatteryPasses) {
  Served source;
  // make_snapshot certifies the source with the strict battery.
  bench_support::fill_bulk_ideas(source.space.conn,
                                 {.items = kItems, .ops_per_item = 1, .certify = false});
  Joining joining;
  SnapshotFile snapshot = must(make_snapshot(source.space.path, source.boot));
  ASSERT_NO_FATAL_FAILURE(go_online());
  std::optional<BootReceiver> receiver;
  auto outcome = stream(snapshot, joining.boot, receiver);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  fs::remove(snapshot.path);  // the sender's owner, at the end of the transfer

  auto imported = import_snapshot(joining.space.conn, joining.space.clock, receiver->path());
  fs::remove(receiver->path());  // the receiver's owner, whatever the outcome
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(imported->item_count, static_cast<uint64_t>(kItems));
  EXPECT_EQ(imported->op_count, static_cast<uint64_t>(kItems));
  // The import's own battery passed inside its transaction; the strict one
  // (seed columns, empty registry besides) is run on the small tree only,
  // as it costs as much again as the whole import.
  if (kItems <= 2'000) {
    auto battery = strict_battery(joining.space.conn);
    EXPECT_TRUE(battery.ok()) << battery.error().message;
  }
  EXPECT_TRUE(quorvel::testing::synced_projection(joining.space.conn) ==
              quorvel::testing::synced_projection(source.space.conn));
  EXPECT_TRUE(empty_dir(joining.boot));
  EXPECT_TRUE(empty_dir(source.boot));
}

TEST_F(InitialSyncThroughRelay, DamageOnTheWayOrAForgedHistoryLeavesTheJoinerAsItWas) {
  Served source;
  bench_support::fill_bulk_ideas(source.space.conn,
                                 {.items = 2'000, .ops_per_item = 1, .certify = false});
  struct Case {
    const char* name;
    Damage damage;
    std::optional<uint32_t> kill_after;
    bool forge_own_op;
  };
  for (const Case& c : {Case{"a sealed frame altered", Damage::SealedFrame, {}, false},
                        Case{"a chunk altered before sealing", Damage::ChunkData, {}, false},
                        Case{"an op under the joiner's own id", Damage::None, {}, true},
                        Case{"the relay killed mid-stream", Damage::None, 1, false}}) {
    SCOPED_TRACE(c.name);
    Joining joining;
    const quorvel::testing::Snapshot before = quorvel::testing::snapshot(joining.space.conn);
    SnapshotFile snapshot = must(make_snapshot(source.space.path, source.boot));
    if (c.forge_own_op) {
      db::Connection file = open_received(snapshot.path);
      std::string item = must(file.query_text("SELECT id FROM items LIMIT 1")).value();
      quorvel::testing::insert_op(file, clock::new_ulid(),
                                  quorvel::testing::hlc_text(4'000'000'000'000, 0, joining.device_id()),
                                  "item", item, "set_field", {{"field", "content"}, {"value", "伪造"}}, 1);
      (void)file.close();
      snapshot = SnapshotFile{snapshot.path, static_cast<int64_t>(fs::file_size(snapshot.path)), {}};
      Sha256Stream digest;
      std::ifstream in(snapshot.path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      digest.update(bytes);
      snapshot.sha256 = digest.finish();
    }
    if (!relay_) {
      ASSERT_NO_FATAL_FAILURE(go_online());
    }
    std::optional<BootReceiver> receiver;
    auto outcome = stream(snapshot, joining.boot, receiver, c.damage, c.kill_after);
    fs::remove(snapshot.path);
    if (outcome.ok()) {
      auto imported = import_snapshot(joining.space.conn, joining.space.clock, receiver->path());
      fs::remove(receiver->path());
      ASSERT_FALSE(imported.ok());
      EXPECT_EQ(imported.error().message,
                "导入后发现 1 条以本机 device_id 为 origin 的 op(快照伪造本机历史),整体回滚");
    } else {
      receiver.reset();  // the owner discards a failed receiver
    }
    EXPECT_EQ(quorvel::testing::snapshot(joining.space.conn), before);
    EXPECT_TRUE(empty_dir(joining.boot));
    if (c.kill_after) relay_.reset();
  }
}

}  // namespace
}  // namespace quorvel::sync::boot
