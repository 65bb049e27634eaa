// A space with a started sync engine, for the engine's tests: messages go in
// through on_msg as the router would hand them over, and the outputs each
// call appended come back for inspection.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "replay/remote_op.h"
#include "support/engine_events.h"
#include "support/test_space.h"
#include "sync/engine/engine.h"

namespace quorvel::testing {

namespace engine = sync::engine;

struct EngineSpace {
  explicit EngineSpace(bool blobs_off = false);

  TestSpace space;
  std::shared_ptr<sync::ops_serve::SharedOpsWorks> works;
  std::shared_ptr<engine::PeerCaps> caps;
  engine::Engine engine;

  // Hands one message to the engine; a failed call fails the test (throws).
  engine::Outputs receive(const std::string& from, engine::Msg msg,
                          engine::Route route = engine::Route::Relay);
  // An Ops frame of `ops`, all of `origin`.
  engine::Outputs frame(const std::string& from, const std::string& origin,
                        std::vector<replay::RemoteOp> ops);
  // The same, from the origin itself.
  engine::Outputs frame(const std::vector<replay::RemoteOp>& ops);

  // Builds a new engine over the same database, as a restart does.
  void rebuild();

  int64_t op_count();
  int64_t watermark_of(const std::string& origin);
};

// The i-th (below 32,768) of many distinct canonical device ids; the ids
// ascend with i.
std::string numbered_device(int i);

// The events among `outputs`, in order.
std::vector<engine::EngineEvent> events_of(const engine::Outputs& outputs);

// A Want sent to every device, as (origin, from_seq).
struct BroadcastWant {
  std::string origin;
  int64_t from_seq = 0;
  bool operator==(const BroadcastWant&) const = default;
};
// Every Send of a Want among `outputs`; a Want that is not a broadcast by
// mail without a route fails the test.
std::vector<BroadcastWant> wants_of(const engine::Outputs& outputs);

// One line per output, for failure messages.
std::string describe(const engine::Outputs& outputs);

void PrintTo(const BroadcastWant& want, std::ostream* os);

}  // namespace quorvel::testing

namespace quorvel::sync::engine::event {
// Lets gtest print events in its messages (found through the variant's
// alternatives).
void PrintTo(const EngineEvent& event, std::ostream* os);
}  // namespace quorvel::sync::engine::event
