// Fuzz target: the client-message reader on any bytes. It must give a
// message or DecodeError without crashing. A frame it reads must read as the
// same message with more bytes behind it (nothing after the message is
// looked at), and the message written by encode() must read back as itself
// and write again as the same bytes. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "sync_proto/client_msg.h"
#include "sync_proto/decode_client.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const sync_proto::ClientDecodeResult result = sync_proto::decode_client(frame);
  const auto* message = std::get_if<sync_proto::ClientMsg>(&result);
  if (!message) return 0;

  std::vector<uint8_t> longer(frame.begin(), frame.end());
  longer.push_back(0xFF);
  longer.push_back(0x1C);
  const sync_proto::ClientDecodeResult again = sync_proto::decode_client(longer);
  const auto* same = std::get_if<sync_proto::ClientMsg>(&again);
  if (!same || !(*same == *message)) std::abort();

  const std::vector<uint8_t> written = sync_proto::encode(*message);
  const sync_proto::ClientDecodeResult reread = sync_proto::decode_client(written);
  const auto* back = std::get_if<sync_proto::ClientMsg>(&reread);
  if (!back || !(*back == *message)) std::abort();
  if (sync_proto::encode(*back) != written) std::abort();
  return 0;
}
