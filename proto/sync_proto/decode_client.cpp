/*
 * Turns a device's frame into a ClientMsg for the relay, using the same shared reader as the
 * server messages but its own tables. A row of kClientKinds is found by the kind's name; read_kind
 * then fills a default-made record through the field table, while bare_kind returns an empty one
 * for kinds without fields. A struct member without a row in its table is not read and keeps its
 * default, with no error.
 */
#include "sync_proto/decode_client.h"

#include <array>
#include <utility>

#include "sync_proto/decode_frame.h"

namespace quorvel::sync_proto {
namespace {

using decode_detail::KindReader;
using decode_detail::bare_kind;
using decode_detail::field;
using decode_detail::list_left_out_when_empty;
using decode_detail::read_kind;
// Not M: the server messages' files, compiled in one unity batch with this one, use M.
using CM = ClientMsg;

// In declaration order, which is the order of the positional form.
constexpr std::array kRegisterFirstFields{
    field<CM::RegisterFirst, &CM::RegisterFirst::account>("account"),
    field<CM::RegisterFirst, &CM::RegisterFirst::device>("device"),
    field<CM::RegisterFirst, &CM::RegisterFirst::pubkey>("pubkey"),
    field<CM::RegisterFirst, &CM::RegisterFirst::sig>("sig"),
    list_left_out_when_empty<CM::RegisterFirst, &CM::RegisterFirst::caps>("caps"),
};
// An array body needs its fourth element even without caps, as an empty array or empty byte
// string. Three elements are refused, and so is null, because caps is a list and not a
// std::optional.
constexpr std::array kAuthFields{
    field<CM::Auth, &CM::Auth::account>("account"),
    field<CM::Auth, &CM::Auth::device>("device"),
    field<CM::Auth, &CM::Auth::sig>("sig"),
    list_left_out_when_empty<CM::Auth, &CM::Auth::caps>("caps"),
};
// The lane is matched by name: [7, "*", "Mail", blob] is read, while the integer 0 in place of
// "Mail" is refused.
constexpr std::array kSendFields{
    field<CM::Send, &CM::Send::n>("n"),
    field<CM::Send, &CM::Send::to>("to"),
    field<CM::Send, &CM::Send::lane>("lane"),
    field<CM::Send, &CM::Send::blob>("blob"),
};
// RegisterDevice and SeatLease share their fields but not their type.
template <class Registration>
constexpr std::array kRegistrationFields{
    // Each struct gets its own table, since a member pointer belongs to one type; renaming a field
    // in only one of them stops the build.
    field<Registration, &Registration::account>("account"),
    field<Registration, &Registration::new_device>("new_device"),
    field<Registration, &Registration::new_pubkey>("new_pubkey"),
    field<Registration, &Registration::sig_by_old>("sig_by_old"),
};
constexpr std::array kDeviceAdminFields{
    field<CM::DeviceAdmin, &CM::DeviceAdmin::account>("account"),
    field<CM::DeviceAdmin, &CM::DeviceAdmin::target>("target"),
    field<CM::DeviceAdmin, &CM::DeviceAdmin::action>("action"),
    field<CM::DeviceAdmin, &CM::DeviceAdmin::sig>("sig"),
};
constexpr std::array kRosterReqFields{field<CM::RosterReq, &CM::RosterReq::n>("n")};
constexpr std::array kPairJoinFields{field<CM::PairJoin, &CM::PairJoin::slot>("slot")};
// Named apart from the server messages' kPairMsgFields, which would clash with it in the unnamed
// namespace of a unity batch.
constexpr std::array kClientPairMsgFields{
    field<CM::PairMsg, &CM::PairMsg::slot>("slot"),
    field<CM::PairMsg, &CM::PairMsg::blob>("blob"),
};
constexpr std::array kPairCloseFields{field<CM::PairClose, &CM::PairClose::slot>("slot")};

constexpr std::array<KindReader<ClientMsg>, 12> kClientKinds{{
    {"RegisterFirst", &read_kind<ClientMsg, CM::RegisterFirst, kRegisterFirstFields>, nullptr},
    {"Auth", &read_kind<ClientMsg, CM::Auth, kAuthFields>, nullptr},
    {"Send", &read_kind<ClientMsg, CM::Send, kSendFields>, nullptr},
    {"RegisterDevice",
     &read_kind<ClientMsg, CM::RegisterDevice, kRegistrationFields<CM::RegisterDevice>>, nullptr},
    {"SeatLease", &read_kind<ClientMsg, CM::SeatLease, kRegistrationFields<CM::SeatLease>>, nullptr},
    {"DeviceAdmin", &read_kind<ClientMsg, CM::DeviceAdmin, kDeviceAdminFields>, nullptr},
    {"RosterReq", &read_kind<ClientMsg, CM::RosterReq, kRosterReqFields>, nullptr},
    {"PairOpen", nullptr, &bare_kind<ClientMsg, CM::PairOpen>},
    {"PairJoin", &read_kind<ClientMsg, CM::PairJoin, kPairJoinFields>, nullptr},
    {"PairMsg", &read_kind<ClientMsg, CM::PairMsg, kClientPairMsgFields>, nullptr},
    {"PairClose", &read_kind<ClientMsg, CM::PairClose, kPairCloseFields>, nullptr},
    {"Ping", nullptr, &bare_kind<ClientMsg, CM::Ping>},
}};
// size() is the declared 12, not the number of rows written out. When adding a kind, raise the
// number and add its row together: a row left out would be filled with an empty name and two null
// pointers.
static_assert(kClientKinds.size() == std::variant_size_v<ClientMsg::Kind>);

}  // namespace

ClientDecodeResult decode_client(std::span<const uint8_t> frame) {
  auto message = decode_detail::read_message(frame, kClientKinds);
  if (!message) return DecodeError{};
  return std::move(message).value();
}

}  // namespace quorvel::sync_proto
