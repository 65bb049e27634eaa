// The legs by which a peer device is reached, and the engine's record of
// each leg of each peer. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::sync::engine {

// One byte on every interface that carries it: the relay server's session
// (0) or a direct LAN link (1). "No route" is an empty std::optional.
enum class Route : uint8_t { Relay = 0, Lan = 1 };

const char* route_name(Route route);

// One (peer, route) pair. An entry exists while the leg is up or cooling
// down after a failed image pull.
struct RouteState {
  bool up = false;
  uint64_t generation = 0;          // the link that brought the leg up; meaningful while up
  std::optional<uint64_t> deadline;  // engine tick at which the image cool-down ends
};

// A resumable walk over the watermark maps of one peer's Hellos.
struct HelloSweep {
  std::string cursor;  // the last origin examined
  uint64_t stamp = 0;  // engine tick at which the cursor was stored
};

}  // namespace quorvel::sync::engine
