/*
 * Supplies the wire names of message kinds and enumeration values. A kind's name comes from a
 * table indexed by the variant's position, an enumeration's name from a switch.
 */
#include "sync_proto/server_msg.h"

#include <array>

namespace quorvel::sync_proto {
namespace {

// In the order of ServerMsg::Kind.
constexpr std::array<std::string_view, std::variant_size_v<ServerMsg::Kind>> kKindNames = {
    "Challenge", "Authed",  "Err",  "Deliver",         "Ack",    "Nack",
    "Registered", "SeatLease", "PairSlot", "PairMsg", "PairPeer", "Peer",
    "Pong",      "AccountStatusV1", "Roster", "DeviceAdminOk", "RosterNack",
};

}  // namespace

// Index 0 is "Challenge", 16 "RosterNack". The table's length follows the variant, so a surplus
// name does not compile, but a forgotten one leaves an empty view at the end.
std::string_view kind_name(const ServerMsg& msg) { return kKindNames[msg.kind.index()]; }

std::string_view pair_event_name(PairEvent event) {
  switch (event) {
    case PairEvent::Joined: return "Joined";
    case PairEvent::Left: return "Left";
    case PairEvent::Closed: return "Closed";
  }
  // Reached by a value cast from outside the enumerators.
  return "";
}

std::string_view restriction_name(Restriction restriction) {
  switch (restriction) {
    case Restriction::FastlaneExhausted: return "FastlaneExhausted";
    case Restriction::SeatOverage: return "SeatOverage";
    case Restriction::AdminAbuse: return "AdminAbuse";
  }
  return "";
}

std::string_view data_plane_name(DataPlane plane) {
  switch (plane) {
    case DataPlane::Open: return "Open";
    case DataPlane::RateLimited: return "RateLimited";
    case DataPlane::SeatClosed: return "SeatClosed";
  }
  return "";
}

}  // namespace quorvel::sync_proto
