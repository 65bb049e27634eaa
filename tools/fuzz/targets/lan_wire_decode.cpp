// Fuzz target: the LAN wire readers. The first input byte picks the reader
// and the rest is its input:
// - 0: decode_wire before the handshake; 1: after it. Whatever decodes
//   must frame and decode again to the same message, and the refusals must
//   be the framing's two kinds only;
// - 2: the sealed handshake payload's reader. Whatever reads must write and
//   read back to itself.
// A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sync/lan/lan_wire.h"

using namespace quorvel::sync::lan;

namespace {

void check_wire(std::span<const uint8_t> body, bool authed) {
  const auto decoded = decode_wire(body, authed);
  if (!decoded) {
    const LanErrorKind kind = decoded.error().kind;
    if (kind != LanErrorKind::Undecodable && kind != LanErrorKind::FrameTooLarge) std::abort();
    if (kind == LanErrorKind::FrameTooLarge && decoded.error().number != body.size()) std::abort();
    return;
  }
  const auto frame = frame_bytes(*decoded);
  if (!frame) std::abort();  // it came in under the limit, so it goes out under it
  const std::span<const uint8_t> again(frame->data() + kFramePrefixBytes,
                                       frame->size() - kFramePrefixBytes);
  const auto back = decode_wire(again, true);
  if (!back || !(*back == *decoded)) std::abort();
}

void check_msg(std::span<const uint8_t> bytes) {
  const auto read = read_lan_msg(bytes);
  if (!read) return;
  std::vector<uint8_t> written;
  write_lan_msg(*read, written);
  const auto back = read_lan_msg(written);
  if (!back || !(*back == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_wire(rest, false); break;
    case 1: check_wire(rest, true); break;
    default: check_msg(rest); break;
  }
  return 0;
}
