// Fuzz target: the payload bridge. Whatever it decodes must be well-formed,
// encode without failure, and decode again to the same canonical text and
// the same bytes. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cbor/canonical_text.h"
#include "cbor/payload.h"
#include "cbor/walk.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto value = cbor::decode_payload(input);
  if (!value) return 0;
  if (!cbor::check_well_formed(input)) std::abort();

  std::vector<uint8_t> bytes;
  if (!cbor::write_payload(*value, bytes)) std::abort();
  auto back = cbor::decode_payload(bytes);
  if (!back || cbor::canonical_text(*back) != cbor::canonical_text(*value)) std::abort();
  std::vector<uint8_t> again;
  if (!cbor::write_payload(*back, again) || again != bytes) std::abort();
  return 0;
}
