// Fuzz target: the server-message reader on any bytes. It must give a
// message or DecodeError without crashing, and a frame it reads must read
// as the same message with more bytes behind it, since nothing after the
// message is looked at. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "sync_proto/decode.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const sync_proto::DecodeResult result = sync_proto::decode(frame);
  const auto* message = std::get_if<sync_proto::ServerMsg>(&result);
  if (!message) return 0;

  std::vector<uint8_t> longer(frame.begin(), frame.end());
  longer.push_back(0xFF);
  longer.push_back(0x1C);
  const sync_proto::DecodeResult again = sync_proto::decode(longer);
  const auto* same = std::get_if<sync_proto::ServerMsg>(&again);
  if (!same || !(*same == *message)) std::abort();
  return 0;
}
