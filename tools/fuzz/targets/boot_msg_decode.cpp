// Fuzz target: the snapshot message reader. Whatever it accepts must write
// back to bytes that read as the same message, and writing that message
// again must give the same bytes. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sync/boot/boot_msg.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = sync::boot::read_boot_msg(std::span<const uint8_t>(data, size));
  if (!msg) return 0;

  std::vector<uint8_t> written;
  sync::boot::write_boot_msg(*msg, written);
  auto back = sync::boot::read_boot_msg(written);
  if (!back || !(*back == *msg)) std::abort();
  std::vector<uint8_t> again;
  sync::boot::write_boot_msg(*back, again);
  if (again != written) std::abort();
  return 0;
}
