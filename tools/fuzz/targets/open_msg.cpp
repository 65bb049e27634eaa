// Fuzz target: opening sealed frames under one fixed account key and
// context. The first input byte picks the mode:
// - even: the rest is a frame as it might arrive. It can't be authentic
//   (forging one would take the key), so every open must fail without
//   Decode and the receiver's trial must call it unopenable;
// - odd: the rest is a plaintext, sealed here under the domain named by the
//   first byte, so the frame is authentic. Opening must then never say
//   TooShort or Auth; a message that decodes must seal and open again to
//   itself; and the trial must agree with the direct open.
// A difference aborts.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "sync/engine/msg_domain.h"
#include "sync/transport/deck/receive.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"

using namespace quorvel::sync;
using namespace quorvel::sync::crypto;

namespace {

constexpr std::array<uint8_t, 32> kKey = {
    0x51, 0x9e, 0x02, 0x7a, 0x33, 0xc1, 0x4d, 0x88, 0x10, 0x2f, 0xe4, 0x6b, 0x95, 0x07, 0xd3, 0x5c,
    0x21, 0xaa, 0x48, 0x7f, 0x60, 0x13, 0xbe, 0x39, 0xc8, 0x04, 0x5d, 0xf1, 0x92, 0x6e, 0x27, 0xb0};
constexpr std::string_view kAccount = "01J0ACCOUNT000000000000000";
constexpr std::string_view kFrom = "0AAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kTo = "0BBBBBBBBBBBBBBBBBBBBBBBBB";

constexpr std::array<Domain, 4> kTried = {Domain::Ops, Domain::Control, Domain::ImageBlobs,
                                          Domain::Snapshot};

FrameCtx ctx(Domain domain) { return FrameCtx{kAccount, kFrom, kTo, domain}; }

void check_foreign_frame(std::span<const uint8_t> frame) {
  const OpenError expected = frame.size() < kMinFrameBytes ? OpenError::TooShort : OpenError::Auth;
  for (Domain domain : kTried) {
    if (domain == Domain::Snapshot) {
      const auto opened = open_msg<boot::BootMsg>(kKey, ctx(domain), frame);
      if (opened || opened.error() != expected) std::abort();
    } else {
      const auto opened = open_msg<engine::Msg>(kKey, ctx(domain), frame);
      if (opened || opened.error() != expected) std::abort();
    }
  }
  const Received received = receive_frame(kKey, Arrival{kAccount, kFrom, kTo}, frame);
  if (!std::holds_alternative<Unopenable>(received)) std::abort();
}

template <class M>
void check_round_trip(const M& msg, Domain domain) {
  const std::vector<uint8_t> again = seal_msg(kKey, ctx(domain), msg);
  const auto reopened = open_msg<M>(kKey, ctx(domain), again);
  if (!reopened || !(*reopened == msg)) std::abort();
}

void check_authentic_frame(Domain domain, std::span<const uint8_t> plaintext) {
  const std::vector<uint8_t> frame = seal_bytes(kKey, ctx(domain), plaintext);
  const Received received = receive_frame(kKey, Arrival{kAccount, kFrom, kTo}, frame);

  if (domain == Domain::LanHandshake) {
    // Not among the domains the receiver tries.
    if (!std::holds_alternative<Unopenable>(received)) std::abort();
    return;
  }
  if (domain == Domain::Snapshot) {
    const auto opened = open_msg<boot::BootMsg>(kKey, ctx(domain), frame);
    if (!opened) {
      if (opened.error() != OpenError::Decode) std::abort();
      const auto* undecodable = std::get_if<Undecodable>(&received);
      if (undecodable == nullptr || undecodable->domain != domain) std::abort();
      return;
    }
    check_round_trip(*opened, domain);
    const auto* boot = std::get_if<ReceivedBoot>(&received);
    if (boot == nullptr || !(boot->msg == *opened)) std::abort();
    return;
  }
  const auto opened = open_msg<engine::Msg>(kKey, ctx(domain), frame);
  if (!opened) {
    if (opened.error() != OpenError::Decode) std::abort();
    const auto* undecodable = std::get_if<Undecodable>(&received);
    if (undecodable == nullptr || undecodable->domain != domain) std::abort();
    return;
  }
  check_round_trip(*opened, domain);
  if (domain_of(*opened) != domain) {
    const auto* mismatch = std::get_if<DomainMismatch>(&received);
    if (mismatch == nullptr || mismatch->domain != domain || mismatch->label != label_of(domain)) {
      std::abort();
    }
    return;
  }
  const auto* delivered = std::get_if<ReceivedMsg>(&received);
  if (delivered == nullptr || delivered->domain != domain || !(delivered->msg == *opened)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (mode % 2 == 0) {
    check_foreign_frame(rest);
  } else {
    check_authentic_frame(static_cast<Domain>((mode >> 1) % 5), rest);
  }
  return 0;
}
