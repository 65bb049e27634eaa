/*
 * Turns a binary frame from the server into a ServerMsg by way of constant tables. A field table
 * pairs wire names with functions that fill one member each, and kKinds pairs a kind's name with a
 * body reader built from such a table or with a maker of an empty record. decode() hands kKinds to
 * read_message, which finds the row by name and lets it read the body. Field tables are template
 * arguments taken by reference, so they must keep static storage.
 */
#include "sync_proto/decode.h"

#include <array>
#include <utility>

#include "sync_proto/decode_frame.h"

namespace quorvel::sync_proto {
namespace {

using decode_detail::KindReader;
using decode_detail::bare_kind;
using decode_detail::field;
using decode_detail::read_kind;
using M = ServerMsg;

// In declaration order, which is the order of the positional form.
constexpr std::array kChallengeFields{field<M::Challenge, &M::Challenge::nonce>("nonce")};
// Whether a key may be missing from a map follows from the member's type: field() marks
// std::optional members as optional, so changing a type in the struct also changes which frames
// are accepted.
constexpr std::array kErrFields{
    field<M::Err, &M::Err::code>("code"),
    field<M::Err, &M::Err::msg>("msg"),
};
// Swapping the first two rows would still compile and map bodies would read as before, but array
// bodies would exchange `from` and `to`.
constexpr std::array kDeliverFields{
    field<M::Deliver, &M::Deliver::from>("from"),
    field<M::Deliver, &M::Deliver::to>("to"),
    field<M::Deliver, &M::Deliver::blob>("blob"),
};
// The text "Ack" followed by the array [7] gives n = 7, and so does the map {"Ack": {"n": 7}}.
constexpr std::array kAckFields{field<M::Ack, &M::Ack::n>("n")};
constexpr std::array kNackFields{
    field<M::Nack, &M::Nack::n>("n"),
    field<M::Nack, &M::Nack::code>("code"),
};
constexpr std::array kRegisteredFields{field<M::Registered, &M::Registered::device>("device")};
constexpr std::array kSeatLeaseFields{field<M::SeatLease, &M::SeatLease::device>("device")};
constexpr std::array kPairSlotFields{field<M::PairSlot, &M::PairSlot::slot>("slot")};
constexpr std::array kPairMsgFields{
    field<M::PairMsg, &M::PairMsg::slot>("slot"),
    field<M::PairMsg, &M::PairMsg::blob>("blob"),
};
constexpr std::array kPairPeerFields{field<M::PairPeer, &M::PairPeer::event>("event")};
constexpr std::array kPeerFields{
    field<M::Peer, &M::Peer::device>("device"),
    field<M::Peer, &M::Peer::online>("online"),
};
using Status = M::AccountStatusV1;
// An array body needs all 14 elements, with null for an absent optional field: 13 are refused, and
// a fifteenth is never read. A new row belongs at the end, since one put in between shifts every
// later position.
constexpr std::array kAccountStatusFields{
    field<Status, &Status::status_revision>("status_revision"),
    field<Status, &Status::server_now>("server_now"),
    field<Status, &Status::configured_tier>("configured_tier"),
    field<Status, &Status::effective_tier>("effective_tier"),
    field<Status, &Status::expires_at>("expires_at"),
    field<Status, &Status::seat_count>("seat_count"),
    field<Status, &Status::seat_quota>("seat_quota"),
    field<Status, &Status::fastlane_used>("fastlane_used"),
    field<Status, &Status::fastlane_quota>("fastlane_quota"),
    field<Status, &Status::restriction_reasons>("restriction_reasons"),
    field<Status, &Status::effective_rate_bps>("effective_rate_bps"),
    field<Status, &Status::period_start>("period_start"),
    field<Status, &Status::period_end>("period_end"),
    field<Status, &Status::data_plane>("data_plane"),
};
constexpr std::array kRosterFields{
    field<M::Roster, &M::Roster::request>("request"),
    field<M::Roster, &M::Roster::revision>("revision"),
    field<M::Roster, &M::Roster::devices>("devices"),
};
constexpr std::array kDeviceAdminOkFields{
    field<M::DeviceAdminOk, &M::DeviceAdminOk::target>("target"),
    field<M::DeviceAdminOk, &M::DeviceAdminOk::action>("action"),
};
constexpr std::array kRosterNackFields{
    field<M::RosterNack, &M::RosterNack::n>("n"),
    field<M::RosterNack, &M::RosterNack::code>("code"),
};

// ---- Kinds.

constexpr std::array<KindReader<ServerMsg>, 17> kKinds{{
    {"Challenge", &read_kind<ServerMsg, M::Challenge, kChallengeFields>, nullptr},
    {"Authed", nullptr, &bare_kind<ServerMsg, M::Authed>},
    {"Err", &read_kind<ServerMsg, M::Err, kErrFields>, nullptr},
    {"Deliver", &read_kind<ServerMsg, M::Deliver, kDeliverFields>, nullptr},
    {"Ack", &read_kind<ServerMsg, M::Ack, kAckFields>, nullptr},
    {"Nack", &read_kind<ServerMsg, M::Nack, kNackFields>, nullptr},
    {"Registered", &read_kind<ServerMsg, M::Registered, kRegisteredFields>, nullptr},
    {"SeatLease", &read_kind<ServerMsg, M::SeatLease, kSeatLeaseFields>, nullptr},
    {"PairSlot", &read_kind<ServerMsg, M::PairSlot, kPairSlotFields>, nullptr},
    {"PairMsg", &read_kind<ServerMsg, M::PairMsg, kPairMsgFields>, nullptr},
    {"PairPeer", &read_kind<ServerMsg, M::PairPeer, kPairPeerFields>, nullptr},
    {"Peer", &read_kind<ServerMsg, M::Peer, kPeerFields>, nullptr},
    {"Pong", nullptr, &bare_kind<ServerMsg, M::Pong>},
    {"AccountStatusV1", &read_kind<ServerMsg, Status, kAccountStatusFields>, nullptr},
    {"Roster", &read_kind<ServerMsg, M::Roster, kRosterFields>, nullptr},
    {"DeviceAdminOk", &read_kind<ServerMsg, M::DeviceAdminOk, kDeviceAdminOkFields>, nullptr},
    {"RosterNack", &read_kind<ServerMsg, M::RosterNack, kRosterNackFields>, nullptr},
}};

}  // namespace

DecodeResult decode(std::span<const uint8_t> frame) {
  // In a kKinds row one pointer is set and the other null. read_message calls bare whenever
  // read_body is null, so a row with neither would call through a null pointer.
  auto message = decode_detail::read_message(frame, kKinds);
  if (!message) return DecodeError{};
  return std::move(message).value();
}

}  // namespace quorvel::sync_proto
