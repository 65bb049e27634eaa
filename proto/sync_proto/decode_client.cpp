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
using M = ClientMsg;

// In declaration order, which is the order of the positional form.
constexpr std::array kRegisterFirstFields{
    field<M::RegisterFirst, &M::RegisterFirst::account>("account"),
    field<M::RegisterFirst, &M::RegisterFirst::device>("device"),
    field<M::RegisterFirst, &M::RegisterFirst::pubkey>("pubkey"),
    field<M::RegisterFirst, &M::RegisterFirst::sig>("sig"),
    list_left_out_when_empty<M::RegisterFirst, &M::RegisterFirst::caps>("caps"),
};
constexpr std::array kAuthFields{
    field<M::Auth, &M::Auth::account>("account"),
    field<M::Auth, &M::Auth::device>("device"),
    field<M::Auth, &M::Auth::sig>("sig"),
    list_left_out_when_empty<M::Auth, &M::Auth::caps>("caps"),
};
constexpr std::array kSendFields{
    field<M::Send, &M::Send::n>("n"),
    field<M::Send, &M::Send::to>("to"),
    field<M::Send, &M::Send::lane>("lane"),
    field<M::Send, &M::Send::blob>("blob"),
};
// RegisterDevice and SeatLease share their fields but not their type.
template <class Registration>
constexpr std::array kRegistrationFields{
    field<Registration, &Registration::account>("account"),
    field<Registration, &Registration::new_device>("new_device"),
    field<Registration, &Registration::new_pubkey>("new_pubkey"),
    field<Registration, &Registration::sig_by_old>("sig_by_old"),
};
constexpr std::array kDeviceAdminFields{
    field<M::DeviceAdmin, &M::DeviceAdmin::account>("account"),
    field<M::DeviceAdmin, &M::DeviceAdmin::target>("target"),
    field<M::DeviceAdmin, &M::DeviceAdmin::action>("action"),
    field<M::DeviceAdmin, &M::DeviceAdmin::sig>("sig"),
};
constexpr std::array kRosterReqFields{field<M::RosterReq, &M::RosterReq::n>("n")};
constexpr std::array kPairJoinFields{field<M::PairJoin, &M::PairJoin::slot>("slot")};
constexpr std::array kPairMsgFields{
    field<M::PairMsg, &M::PairMsg::slot>("slot"),
    field<M::PairMsg, &M::PairMsg::blob>("blob"),
};
constexpr std::array kPairCloseFields{field<M::PairClose, &M::PairClose::slot>("slot")};

constexpr std::array<KindReader<ClientMsg>, 12> kKinds{{
    {"RegisterFirst", &read_kind<ClientMsg, M::RegisterFirst, kRegisterFirstFields>, nullptr},
    {"Auth", &read_kind<ClientMsg, M::Auth, kAuthFields>, nullptr},
    {"Send", &read_kind<ClientMsg, M::Send, kSendFields>, nullptr},
    {"RegisterDevice",
     &read_kind<ClientMsg, M::RegisterDevice, kRegistrationFields<M::RegisterDevice>>, nullptr},
    {"SeatLease", &read_kind<ClientMsg, M::SeatLease, kRegistrationFields<M::SeatLease>>, nullptr},
    {"DeviceAdmin", &read_kind<ClientMsg, M::DeviceAdmin, kDeviceAdminFields>, nullptr},
    {"RosterReq", &read_kind<ClientMsg, M::RosterReq, kRosterReqFields>, nullptr},
    {"PairOpen", nullptr, &bare_kind<ClientMsg, M::PairOpen>},
    {"PairJoin", &read_kind<ClientMsg, M::PairJoin, kPairJoinFields>, nullptr},
    {"PairMsg", &read_kind<ClientMsg, M::PairMsg, kPairMsgFields>, nullptr},
    {"PairClose", &read_kind<ClientMsg, M::PairClose, kPairCloseFields>, nullptr},
    {"Ping", nullptr, &bare_kind<ClientMsg, M::Ping>},
}};
static_assert(kKinds.size() == std::variant_size_v<ClientMsg::Kind>);

}  // namespace

ClientDecodeResult decode_client(std::span<const uint8_t> frame) {
  auto message = decode_detail::read_message(frame, kKinds);
  if (!message) return DecodeError{};
  return std::move(message).value();
}

}  // namespace quorvel::sync_proto
