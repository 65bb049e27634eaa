// The engine decides a renumbering's content correction once a frame's
// ops are all applied: A and B attach an image each to one idea while
// apart (A's first in HLC order), B writes "见图1" of its image, A edits
// the idea after reading B's text, and B's engine receives A's ops.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "images/images.h"
#include "notes/ideas.h"
#include "replay/apply.h"
#include "replay/replay_expect.h"
#include "support/remote_ops.h"
#include "support/three_devices.h"
#include "sync/engine/engine_space.h"

namespace quorvel::testing {
namespace {

namespace ev = engine::event;

const std::string kBText = "B 的稿:见图1";
const std::string kBCorrected = "B 的稿:见图2";
const std::string kAText = "A 看过 B 的稿后的最新版";

// The ops `from` wrote itself above `to`'s watermark of it, oldest first.
std::vector<replay::RemoteOp> own_ops_for(TestSpace& from, db::Connection& to) {
  int64_t seen =
      must(to.query_int("SELECT COALESCE(MAX(origin_seq), 0) FROM oplog WHERE origin = ?1",
                        from.clock.device_id))
          .value_or(0);
  std::vector<replay::RemoteOp> out;
  for (auto& op : logged_remote_ops(from.conn)) {
    if (op.hlc.substr(23) == from.clock.device_id && op.origin_seq > seen) out.push_back(op);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.origin_seq < y.origin_seq; });
  return out;
}

std::string content(db::Connection& conn, const std::string& item) {
  return cell(conn, "SELECT content FROM items WHERE id = ?1", item);
}

std::vector<ev::ImagesRenumbered> renumbered_events(const engine::Outputs& outputs) {
  std::vector<ev::ImagesRenumbered> out;
  for (const auto& event : events_of(outputs)) {
    if (auto* e = std::get_if<ev::ImagesRenumbered>(&event)) out.push_back(*e);
  }
  return out;
}

struct Scene {
  TestSpace a;
  EngineSpace b;
  std::string item;
  std::string y;  // B's image

  // Up to A's edit, made after it received B's text; A's image_add and
  // edit are A's next two ops for B.
  Scene() {
    item = must(notes::capture(a.conn, a.clock, "A 的想法"));
    b.frame(own_ops_for(a, b.space.conn));
    must(images::attach(a.conn, a.clock, item, std::vector<unsigned char>{1, 2, 3, 4},
                        "image/png"));
    after_millisecond_of(ops(a.conn).back().hlc);
    y = must(images::attach(b.space.conn, b.space.clock, item,
                            std::vector<unsigned char>{5, 6, 7, 8}, "image/png"))
            .id;
    must_ok(notes::edit(b.space.conn, b.space.clock, item, kBText));
    for (const auto& op : own_ops_for(b.space, a.conn)) {
      auto applied = replay::apply_remote_op(a.conn, a.clock, op);
      if (!applied) throw std::runtime_error(applied.error().message);
    }
    after_millisecond_of(ops(a.conn).back().hlc);
    must_ok(notes::edit(a.conn, a.clock, item, kAText));
    // B's wall clock reads later than A's edit when A's ops arrive.
    after_millisecond_of(ops(a.conn).back().hlc);
  }
};

TEST(EngineCorrection, AnEditInTheSameFrameLeavesNothingToCorrect) {
  Scene s;
  auto a_ops = own_ops_for(s.a, s.b.space.conn);
  ASSERT_EQ(a_ops.size(), 2u);
  engine::Outputs outputs = s.b.frame(a_ops);

  EXPECT_EQ(renumbered_events(outputs),
            (std::vector<ev::ImagesRenumbered>{{{{s.y, 1, 2}}, false}}))
      << describe(outputs);
  EXPECT_EQ(content(s.b.space.conn, s.item), kAText);
  EXPECT_TRUE(own_ops_for(s.b.space, s.a.conn).empty()) << "B logged a correction";
}

TEST(EngineCorrection, ACorrectionMadeBeforeTheEditArrivedLosesToIt) {
  Scene s;
  auto a_ops = own_ops_for(s.a, s.b.space.conn);
  ASSERT_EQ(a_ops.size(), 2u);
  engine::Outputs first = s.b.frame({a_ops[0]});
  // B is the last writer after this frame: its text follows its image.
  EXPECT_EQ(renumbered_events(first), (std::vector<ev::ImagesRenumbered>{{{{s.y, 1, 2}}, true}}))
      << describe(first);
  EXPECT_EQ(content(s.b.space.conn, s.item), kBCorrected);

  s.b.frame({a_ops[1]});
  EXPECT_EQ(content(s.b.space.conn, s.item), kAText);
  // A receives the correction and keeps its own edit.
  auto corrections = own_ops_for(s.b.space, s.a.conn);
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_LT(corrections[0].hlc, a_ops[1].hlc);
  auto applied = replay::apply_remote_op(s.a.conn, s.a.clock, corrections[0]);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(applied->kind, replay::OutcomeKind::Superseded);
  EXPECT_EQ(content(s.a.conn, s.item), kAText);
}

}  // namespace
}  // namespace quorvel::testing
