// What an engine call asks the router to do: send a message, serve an
// image, serve catch-up ops, or tell the user something. Each call appends
// Outputs to the caller's list in the order they must be carried out.
//
// The nine events keep the engine's names. The router's notice kinds call
// the same events, in the same order: ImagesRenumbered, SpaceNameChanged
// (SpaceChanged), OriginFrozen, OriginSuspended (OriginStalled),
// OpQuarantined, BreakerClosed (BreakerTripped), FrameRejected
// (MessageRefused), ClockAhead (ClockSkew), OpsNotice (ServeNotice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "replay/op_result.h"
#include "sync/engine/blob_types.h"
#include "sync/engine/msg.h"
#include "sync/engine/route.h"

namespace quorvel::sync::engine {

namespace event {
struct ImagesRenumbered {
  std::vector<replay::RenumberedImage> renumbered;
  bool content_corrected = false;  // item content references were rewritten
  bool operator==(const ImagesRenumbered&) const = default;
};
struct SpaceChanged {
  bool operator==(const SpaceChanged&) const = default;
};
struct OriginFrozen {
  std::string origin;
  std::string reason;
  bool operator==(const OriginFrozen&) const = default;
};
struct OriginStalled {
  std::string origin;
  std::string reason;
  bool operator==(const OriginStalled&) const = default;
};
struct OpQuarantined {
  std::string origin;
  std::string relay;  // the device that delivered the op
  std::string reason;
  bool operator==(const OpQuarantined&) const = default;
};
struct BreakerTripped {
  std::string reason;
  bool operator==(const BreakerTripped&) const = default;
};
struct MessageRefused {
  std::string from;  // the sender whose message was refused
  std::string text;
  bool operator==(const MessageRefused&) const = default;
};
struct ClockSkew {
  uint64_t hours = 0;  // whole hours the peer runs ahead
  bool operator==(const ClockSkew&) const = default;
};
struct ServeNotice {
  std::string text;
  bool operator==(const ServeNotice&) const = default;
};
}  // namespace event

using EngineEvent =
    std::variant<event::ImagesRenumbered, event::SpaceChanged, event::OriginFrozen,
                 event::OriginStalled, event::OpQuarantined, event::BreakerTripped,
                 event::MessageRefused, event::ClockSkew, event::ServeNotice>;

// The lane of the relay envelope a Send travels in.
enum class Lane : uint8_t { Mail = 0, Direct = 1 };

namespace output {
struct Send {
  std::string to;  // a device id, or "*" for every device of the account
  Msg msg;
  // A reply that belongs on the leg its request came by.
  bool same_leg = false;
  std::optional<Route> route;  // none: the router picks
  // A same-leg reply goes in the relay's Direct lane, everything else by Mail.
  Lane lane() const { return same_leg ? Lane::Direct : Lane::Mail; }
  bool operator==(const Send&) const = default;
};
struct ServeBlob {
  BlobServe job;
  bool operator==(const ServeBlob&) const = default;
};
struct ServeOps {
  std::optional<std::string> peer;  // none: wake the serving of every target
  Route route = Route::Relay;       // meaningful with a peer
  bool operator==(const ServeOps&) const = default;
};
struct Event {
  EngineEvent event;
  bool operator==(const Event&) const = default;
};
}  // namespace output

using Output = std::variant<output::Send, output::ServeBlob, output::ServeOps, output::Event>;
using Outputs = std::vector<Output>;

// A Send of a Want for `origin` from `from_seq`, to every device, by mail.
Output want_to_all(const std::string& origin, int64_t from_seq);
// An Event output.
Output event_output(EngineEvent event);

}  // namespace quorvel::sync::engine
