#include "sync_proto/decode.h"

#include <array>
#include <string_view>
#include <utility>

#include "cbor/head.h"
#include "cbor/reader.h"
#include "sync_proto/decode_fields.h"

namespace quorvel::sync_proto {
namespace {

using cbor::ItemType;
using cbor::KeyKinds;
using cbor::Reader;
using cbor::Tags;
using cbor::refuse;
using decode_detail::In;
using decode_detail::field;
using decode_detail::read_body;
using M = ServerMsg;

// The server reader counts a tag as a level while its item is read, unlike
// the peer-message reader: a skipped value cannot hide deep nesting in tags.
constexpr cbor::ReaderOptions kMessageLevels{.tags_count_as_level = true, .max_depth = cbor::kMaxDepth};
// A body that follows a bare name stands one level below the message, as it
// does under the name in the map form.
constexpr cbor::ReaderOptions kBodyLevels{.tags_count_as_level = true, .max_depth = cbor::kMaxDepth - 1};

// In declaration order, which is the order of the positional form.
constexpr std::array kChallengeFields{field<M::Challenge, &M::Challenge::nonce>("nonce")};
constexpr std::array kErrFields{
    field<M::Err, &M::Err::code>("code"),
    field<M::Err, &M::Err::msg>("msg"),
};
constexpr std::array kDeliverFields{
    field<M::Deliver, &M::Deliver::from>("from"),
    field<M::Deliver, &M::Deliver::to>("to"),
    field<M::Deliver, &M::Deliver::blob>("blob"),
};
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

struct KindReader {
  std::string_view name;
  // Null for a kind without fields: its name completes it, and in the map
  // form the value under the name is not read at all.
  cbor::Decoded<ServerMsg> (*read_body)(In&);
  ServerMsg (*bare)();
};

template <class Record, const auto& Fields>
cbor::Decoded<ServerMsg> read_kind(In& in) {
  Record record{};
  CBOR_TRY(read_body(in, Fields, record));
  return ServerMsg{std::move(record)};
}

template <class Record>
ServerMsg bare_kind() {
  return ServerMsg{Record{}};
}

constexpr std::array<KindReader, 17> kKinds{{
    {"Challenge", &read_kind<M::Challenge, kChallengeFields>, nullptr},
    {"Authed", nullptr, &bare_kind<M::Authed>},
    {"Err", &read_kind<M::Err, kErrFields>, nullptr},
    {"Deliver", &read_kind<M::Deliver, kDeliverFields>, nullptr},
    {"Ack", &read_kind<M::Ack, kAckFields>, nullptr},
    {"Nack", &read_kind<M::Nack, kNackFields>, nullptr},
    {"Registered", &read_kind<M::Registered, kRegisteredFields>, nullptr},
    {"SeatLease", &read_kind<M::SeatLease, kSeatLeaseFields>, nullptr},
    {"PairSlot", &read_kind<M::PairSlot, kPairSlotFields>, nullptr},
    {"PairMsg", &read_kind<M::PairMsg, kPairMsgFields>, nullptr},
    {"PairPeer", &read_kind<M::PairPeer, kPairPeerFields>, nullptr},
    {"Peer", &read_kind<M::Peer, kPeerFields>, nullptr},
    {"Pong", nullptr, &bare_kind<M::Pong>},
    {"AccountStatusV1", &read_kind<Status, kAccountStatusFields>, nullptr},
    {"Roster", &read_kind<M::Roster, kRosterFields>, nullptr},
    {"DeviceAdminOk", &read_kind<M::DeviceAdminOk, kDeviceAdminOkFields>, nullptr},
    {"RosterNack", &read_kind<M::RosterNack, kRosterNackFields>, nullptr},
}};

const KindReader* find_kind(std::string_view name) {
  for (const KindReader& kind : kKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

cbor::Decoded<ServerMsg> read_frame(std::span<const uint8_t> frame) {
  // Tags in front of the message are skipped before the reader starts, so
  // that they take no level from the body.
  size_t start = 0;
  for (;;) {
    size_t pos = start;
    CBOR_ASSIGN(cbor::Head head, cbor::read_head(frame, pos));
    if (head.major != cbor::Major::Tag) break;
    start = pos;
  }
  const auto message = frame.subspan(start);
  Reader reader(message, kMessageLevels);
  CBOR_ASSIGN(ItemType type, reader.peek());

  if (type == ItemType::Text) {
    CBOR_ASSIGN(cbor::Key name, reader.read_key(KeyKinds::TextOnly, Tags::Refuse, cbor::kMaxKeyBytes));
    const KindReader* kind = find_kind(name.bytes);
    if (!kind) return refuse("an unknown kind");
    if (!kind->read_body) return kind->bare();
    const auto rest = message.subspan(reader.position());
    Reader body_reader(rest, kBodyLevels);
    In in{body_reader, rest};
    return kind->read_body(in);
  }

  if (type == ItemType::Map) {
    CBOR_ASSIGN(cbor::Container map, reader.open_map(Tags::Refuse));
    if (map.count != 1) return refuse("a message map that is not of exactly one entry");
    CBOR_ASSIGN(cbor::Key name, reader.read_key(KeyKinds::TextOrBytes, Tags::Skip, cbor::kMaxKeyBytes));
    const KindReader* kind = find_kind(name.bytes);
    if (!kind) return refuse("an unknown kind");
    if (!kind->read_body) return kind->bare();
    In in{reader, message};
    return kind->read_body(in);
  }

  return refuse("a message that is neither a name nor a map of one entry");
}

}  // namespace

DecodeResult decode(std::span<const uint8_t> frame) {
  auto message = read_frame(frame);
  if (!message) return DecodeError{};
  return std::move(message).value();
}

}  // namespace quorvel::sync_proto
