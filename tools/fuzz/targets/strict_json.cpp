// Fuzz target: the strict reader of payload JSON text. Whatever it accepts
// must give a canonical text that it accepts again as the same value, and
// that value must cross the payload bridge unchanged. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/canonical_text.h"
#include "cbor/payload.h"
#include "cbor/strict_json.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = cbor::parse_strict_json(text);
  if (!value) return 0;

  const std::string canonical = cbor::canonical_text(*value);
  auto again = cbor::parse_strict_json(canonical);
  if (!again || cbor::canonical_text(*again) != canonical) std::abort();

  std::vector<uint8_t> bytes;
  if (!cbor::write_payload(*value, bytes)) std::abort();
  auto decoded = cbor::decode_payload(bytes);
  if (!decoded || cbor::canonical_text(*decoded) != canonical) std::abort();
  return 0;
}
