// Fuzz target: the LAN wire readers. The first input byte picks the reader
// and the rest is its input:
// - 0: decode_wire before the handshake; 1: after it. Whatever decodes
//   must frame and decode again to the same message, and the refusals must
//   be the framing's two kinds only; the body handed over whole must read
//   the same, and a Frame's head and blob must be its frame's bytes;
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
  const auto owned = decode_owned_wire(std::vector<uint8_t>(body.begin(), body.end()), authed);
  if (owned.ok() != decoded.ok()) std::abort();
  if (owned.ok() ? !(*owned == *decoded) : !(owned.error() == decoded.error())) std::abort();
  if (!decoded) {
    const LanErrorKind kind = decoded.error().kind;
    if (kind != LanErrorKind::Undecodable && kind != LanErrorKind::FrameTooLarge) std::abort();
    if (kind == LanErrorKind::FrameTooLarge && decoded.error().number != body.size()) std::abort();
    return;
  }
  const auto frame = frame_bytes(*decoded);
  if (!frame) std::abort();  // it came in under the limit, so it goes out under it
  if (const auto* f = std::get_if<LanWire::Frame>(&decoded->body)) {
    auto head = frame_head(*f);
    if (!head) std::abort();
    head->insert(head->end(), f->blob.begin(), f->blob.end());
    if (*head != *frame) std::abort();
  }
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
