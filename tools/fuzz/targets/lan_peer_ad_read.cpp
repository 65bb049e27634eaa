// Fuzz target: what the space database hands back of the LAN rows. The
// first input byte picks:
// - even: the stored peer advertisement's reader. Whatever reads must
//   write back to bytes that read as the same record, filling them, and
//   write again to the same bytes;
// - odd: the sequence number's text. Whatever parses must be the text's
//   value written back in decimal, unchanged (nothing is repaired).
// A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/reader.h"
#include "sync/lan/ad_seq.h"
#include "sync/lan/lan_peer_ad.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    cbor::Reader reader(rest);
    const auto ad = sync::lan::read_lan_peer_ad(reader);
    if (!ad) return 0;
    std::vector<uint8_t> written;
    sync::lan::write_lan_peer_ad(*ad, written);
    cbor::Reader again(written);
    const auto back = sync::lan::read_lan_peer_ad(again);
    if (!back || !again.at_end() || !(*back == *ad)) std::abort();
    std::vector<uint8_t> twice;
    sync::lan::write_lan_peer_ad(*back, twice);
    if (twice != written) std::abort();
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const auto parsed = sync::lan::parse_ad_seq(text);
  if (parsed && std::to_string(*parsed) != text) std::abort();
  return 0;
}
