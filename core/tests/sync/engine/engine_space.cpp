/*
 * Runs a started engine over a test database and turns what it emits into values a test can
 * compare. Both frame overloads wrap their ops in an Ops message and go through receive, which
 * gives each call a fresh output list, so a result holds that call's outputs alone. The engine
 * keeps its durable state in the space's database, which is why rebuild can swap in a new one. The
 * free functions filter or print the returned outputs.
 */
#include "sync/engine/engine_space.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>

#include "clock/ulid.h"

namespace quorvel::testing {
namespace {

// Creation and start belong together here: an engine accepts on_runtime_started once, so each call
// builds a new engine and starts it before handing it out. Either step failing ends the test
// through must or must_ok.
engine::Engine started_engine(TestSpace& space, bool blobs_off,
                              std::shared_ptr<sync::ops_serve::SharedOpsWorks> works,
                              std::shared_ptr<engine::PeerCaps> caps) {
  engine::Engine built =
      must(engine::Engine::create(space.conn, blobs_off, std::move(works), std::move(caps)));
  must_ok(built.on_runtime_started(space.conn));
  return built;
}

}  // namespace


// Members initialise in the order the struct declares them, so space, works and caps exist before
// the engine is built from them. Moving engine above them in the struct would pass unconstructed
// objects.
EngineSpace::EngineSpace(bool blobs_off)
    : works(std::make_shared<sync::ops_serve::SharedOpsWorks>()),
      caps(std::make_shared<engine::PeerCaps>()),
      engine(started_engine(space, blobs_off, works, caps)) {}

engine::Outputs EngineSpace::receive(const std::string& from, engine::Msg msg,
                                     engine::Route route) {
  engine::Outputs outputs;
  must_ok(engine.on_msg(space.conn, space.clock, from, route, std::move(msg), outputs));
  return outputs;
}

engine::Outputs EngineSpace::frame(const std::string& from, const std::string& origin,
                                   std::vector<replay::RemoteOp> ops) {
  return receive(from, engine::Msg{engine::Msg::Ops{origin, std::move(ops)}});
}

// The sender's id is the tail of an HLC from character 23 on. The first op alone decides it, so
// ops of mixed origins would all travel under the first one's; an empty list gives an empty
// origin.
engine::Outputs EngineSpace::frame(const std::vector<replay::RemoteOp>& ops) {
  std::string origin = ops.empty() ? std::string() : ops.front().hlc.substr(23);
  return frame(origin, origin, ops);
}

// The old engine's in-memory state goes, while works and caps carry over as the same shared
// objects.
void EngineSpace::rebuild() {
  bool blobs_off = engine.blobs_off;
  engine = started_engine(space, blobs_off, works, caps);
}

int64_t EngineSpace::op_count() {
  return must(space.conn.query_int("SELECT COUNT(*) FROM oplog")).value_or(-1);
}

int64_t EngineSpace::watermark_of(const std::string& origin) {
  return must(engine::watermark(space.conn, origin));
}

// The last three characters are i in base 32, highest digit first: 1091 = 1*1024 + 2*32 + 3 ends
// in "123" after 23 ones. At 32,768 the digits wrap round to those of 0, hence the limit.
std::string numbered_device(int i) {
  std::string id(26, '1');
  const auto n = static_cast<size_t>(i);
  id[23] = clock::CROCKFORD_ALPHABET[(n / 1024) % 32];
  id[24] = clock::CROCKFORD_ALPHABET[(n / 32) % 32];
  id[25] = clock::CROCKFORD_ALPHABET[n % 32];
  return id;
}

std::vector<engine::EngineEvent> events_of(const engine::Outputs& outputs) {
  std::vector<engine::EngineEvent> events;
  for (const auto& output : outputs) {
    if (const auto* e = std::get_if<engine::output::Event>(&output)) events.push_back(e->event);
  }
  return events;
}

std::vector<BroadcastWant> wants_of(const engine::Outputs& outputs) {
  std::vector<BroadcastWant> wants;
  for (const auto& output : outputs) {
    const auto* send = std::get_if<engine::output::Send>(&output);
    if (send == nullptr) continue;
    const auto* want = std::get_if<engine::Msg::Want>(&send->msg.body);
    if (want == nullptr) continue;
    // These expectations don't stop the loop, so a misaddressed Want is reported and still listed.
    EXPECT_EQ(send->to, "*");
    EXPECT_FALSE(send->same_leg);
    EXPECT_FALSE(send->route.has_value());
    wants.push_back({want->origin, want->from_seq});
  }
  return wants;
}

std::string describe(const engine::Outputs& outputs) {
  std::string text;
  for (const auto& output : outputs) {
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, engine::output::Send>) {
            text += fmt::format("Send to {} {} same_leg={} route={}\n", o.to,
                                engine::variant_name(o.msg), o.same_leg,
                                o.route ? engine::route_name(*o.route) : "none");
          } else if constexpr (std::is_same_v<O, engine::output::ServeBlob>) {
            text += fmt::format("ServeBlob {} to {}\n", o.job.image_id, o.job.peer);
          } else if constexpr (std::is_same_v<O, engine::output::ServeOps>) {
            text += fmt::format("ServeOps {} {}\n", o.peer.value_or("(all)"),
                                engine::route_name(o.route));
          } else {
            // This branch takes the one kind left, an Event; a new output kind without an event
            // field would fail to compile here.
            text += event_line(o.event) + "\n";
          }
        },
        output);
  }
  return text;
}

void PrintTo(const BroadcastWant& want, std::ostream* os) {
  *os << "Want(" << want.origin << ", " << want.from_seq << ")";
}

}  // namespace quorvel::testing

namespace quorvel::sync::engine::event {
void PrintTo(const EngineEvent& event, std::ostream* os) { *os << testing::event_line(event); }
}  // namespace quorvel::sync::engine::event
