#include "sync/transport/deck/receive.h"

#include <array>

#include "sync/boot/boot_seal.h"
#include "sync/engine/msg_domain.h"
#include "sync/engine/msg_seal.h"

namespace quorvel::sync::crypto {
namespace {

FrameCtx context(const Arrival& arrival, Domain domain) {
  return FrameCtx{arrival.account_id, arrival.from, arrival.to, domain};
}

}  // namespace

Received receive_frame(AccountKey root, const Arrival& arrival, std::span<const uint8_t> frame) {
  // The engine's domains first: ops frames are by far the most frequent.
  constexpr std::array<Domain, 3> kMsgDomains = {Domain::Ops, Domain::Control,
                                                 Domain::ImageBlobs};
  for (Domain domain : kMsgDomains) {
    Opened<engine::Msg> opened = open_msg<engine::Msg>(root, context(arrival, domain), frame);
    if (opened) {
      if (domain_of(*opened) != domain) return DomainMismatch{domain, label_of(domain)};
      return ReceivedMsg{std::move(opened).value(), domain};
    }
    // Authentic means the sender meant this domain; trying others would only
    // fail to authenticate.
    if (opened.error() == OpenError::Decode) return Undecodable{domain};
  }
  Opened<boot::BootMsg> boot =
      open_msg<boot::BootMsg>(root, context(arrival, Domain::Snapshot), frame);
  if (boot) return ReceivedBoot{std::move(boot).value()};
  if (boot.error() == OpenError::Decode) return Undecodable{Domain::Snapshot};
  return Unopenable{};
}

}  // namespace quorvel::sync::crypto
