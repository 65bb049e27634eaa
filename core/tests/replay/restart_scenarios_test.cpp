// Two devices of one space, changed through the notebook's operations and
// exchanging ops through replay, with a restart of one of them between
// deliveries: what the restarted device stamps and repairs must not undo
// what it received or what is still on its way to it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/merging.h"
#include "notes/topics.h"
#include "replay/apply.h"
#include "support/remote_ops.h"
#include "support/three_devices.h"
#include "sync/transport/common/config.h"

namespace quorvel::testing {
namespace {

// Applies every op of `from`'s log that `to` lacks, in HLC order.
void send_all(Device& from, Device& to) {
  for (const auto& op : logged_remote_ops(from.space.conn)) {
    auto applied = replay::apply_remote_op(to.space.conn, to.space.clock, op);
    ASSERT_TRUE(applied.ok()) << applied.error().message;
  }
}

std::string text_of(Device& device, const std::string& sql, const std::string& id) {
  return must(device.space.conn.query_text(sql, id)).value_or("NULL");
}

std::string newest_hlc(Device& device) {
  return must(device.space.conn.query_text("SELECT MAX(hlc) FROM oplog")).value_or("");
}

// B's wall clock runs ten minutes ahead of A's. Within the test it reads one
// millisecond throughout, so B counts on it, and so does A, which follows
// B's stamps.
void ten_minutes_ahead(Device& b) { b.space.clock.wall_ms = must(clock::wall_now_ms()) + 600'000; }

TEST(RestartScenariosTest, AnEditAfterARefusedMergeAndARestartIsStampedAfterTheEditItFollows) {
  Devices devices(2);
  Device& a = *devices.all[0];
  Device& b = *devices.all[1];
  ten_minutes_ahead(b);
  must(notes::create_topic(b.space.conn, b.space.clock, "读书"));
  const std::string work = must(notes::create_topic(b.space.conn, b.space.clock, "工作"));
  const std::string life = must(notes::create_topic(b.space.conn, b.space.clock, "生活"));
  const std::string idea = must(notes::capture(b.space.conn, b.space.clock, "初稿"));
  must(notes::file_to_topic(b.space.conn, b.space.clock, idea, work, std::nullopt));
  send_all(b, a);

  // The merge stamps three ops before the taken title refuses it.
  auto merged = notes::merge_topics(a.space.conn, a.space.clock, {work}, life, "读书");
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().message, "标签「读书」已存在,已回滚");

  must_ok(notes::edit(b.space.conn, b.space.clock, idea, "B 的第二稿"));
  must_ok(notes::edit(b.space.conn, b.space.clock, idea, "B 的第三稿"));
  send_all(b, a);
  const std::string b_edit = newest_hlc(b);
  restart(a);

  // A has read B's third draft and writes over it.
  must_ok(notes::edit(a.space.conn, a.space.clock, idea, "A 看过 B 的第三稿后改的"));
  EXPECT_GT(newest_hlc(a), b_edit);
  Rng rng(1);
  ASSERT_TRUE(settle(devices, rng));
  expect_converged(devices);
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(text_of(*d, "SELECT content FROM items WHERE id = ?1", idea),
              "A 看过 B 的第三稿后改的")
        << d->name;
  }
}

// Spaces written before the watermark followed every applied op may hold
// remote ops above it.
TEST(RestartScenariosTest, ASpaceWhoseWatermarkIsBehindItsLogResumesPastTheNewestOp) {
  Devices devices(2);
  Device& a = *devices.all[0];
  Device& b = *devices.all[1];
  ten_minutes_ahead(b);
  const std::string idea = must(notes::capture(b.space.conn, b.space.clock, "B 的稿"));
  const std::string behind = newest_hlc(b).substr(0, clock::WATERMARK_LEN);
  must_ok(notes::edit(b.space.conn, b.space.clock, idea, "B 的第二稿"));
  send_all(b, a);
  must_exec(a.space.conn, "UPDATE sync_meta SET value = '" + behind + "' WHERE key = 'last_hlc'");
  const std::string newest = newest_hlc(a);

  restart(a);
  const clock::Clock& resumed = a.space.clock;
  EXPECT_GE(clock::encode_watermark(resumed.wall_ms, resumed.counter),
            newest.substr(0, clock::WATERMARK_LEN));
  must_ok(notes::edit(a.space.conn, a.space.clock, idea, "A 的稿"));
  EXPECT_GT(newest_hlc(a), newest);
}

// The four rows of a joined space's account.
void configure_sync(Device& device) {
  const std::pair<std::string, std::string> rows[] = {
      {"account_id", "01KACCNTACCNTACCNTACCNTACC"},
      {"k_acc", std::string(64, 'a')},
      {"device_key", std::string(64, 'b')},
      {"server_url", "https://relay.example"}};
  for (const auto& [key, value] : rows) {
    must_ok(sync::transport::meta_put(device.space.conn, key, value));
  }
}

TEST(RestartScenariosTest, ATopicWhosePositionIsStillOnItsWayIsNotRepairedAtStartUp) {
  Devices devices(2);
  Device& a = *devices.all[0];
  Device& b = *devices.all[1];
  configure_sync(b);
  must(notes::create_topic(b.space.conn, b.space.clock, "生活"));
  must(notes::create_topic(b.space.conn, b.space.clock, "读书"));
  const std::string work = must(notes::create_topic(a.space.conn, a.space.clock, "工作"));
  const auto a_ops = logged_remote_ops(a.space.conn);
  ASSERT_EQ(a_ops.size(), 2u);
  ASSERT_EQ(a_ops[0].kind, "create");
  auto applied = replay::apply_remote_op(b.space.conn, b.space.clock, a_ops[0]);
  ASSERT_TRUE(applied.ok()) << applied.error().message;

  const auto ops_before = op_set(b.space.conn);
  restart(b);
  EXPECT_EQ(op_set(b.space.conn), ops_before) << "the start-up wrote an op";

  Rng rng(1);
  ASSERT_TRUE(settle(devices, rng));
  expect_converged(devices);
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(text_of(*d, "SELECT position FROM topics WHERE id = ?1", work), "a0") << d->name;
  }
}

}  // namespace
}  // namespace quorvel::testing
