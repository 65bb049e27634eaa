// Fuzz target: the peer message reader. Whatever it accepts must write back
// to bytes that read as the same message, and writing that message again
// must give the same bytes. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sync/engine/msg.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = sync::engine::read_msg(std::span<const uint8_t>(data, size));
  if (!msg) return 0;

  std::vector<uint8_t> written;
  sync::engine::write_msg(*msg, written);
  auto back = sync::engine::read_msg(written);
  if (!back || !(*back == *msg)) std::abort();
  std::vector<uint8_t> again;
  sync::engine::write_msg(*back, again);
  if (again != written) std::abort();
  return 0;
}
