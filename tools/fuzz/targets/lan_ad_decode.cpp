// Fuzz target: the LAN advertisement reader. Whatever it accepts must write
// back to bytes that read as the same advertisement, filling them exactly,
// and writing it again must give the same bytes. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cbor/reader.h"
#include "sync/lan/lan_ad.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ad = sync::lan::decode_lan_ad(std::span<const uint8_t>(data, size));
  if (!ad) return 0;

  std::vector<uint8_t> written;
  sync::lan::write_lan_ad(*ad, written);
  cbor::Reader reader(written);
  auto back = sync::lan::read_lan_ad(reader);
  if (!back || !reader.at_end() || !(*back == *ad)) std::abort();
  std::vector<uint8_t> again;
  sync::lan::write_lan_ad(*back, again);
  if (again != written) std::abort();
  return 0;
}
