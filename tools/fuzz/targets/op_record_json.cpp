// Fuzz target: the JSON reader of one remote op record (the quarantine
// form). Whatever it accepts must write back to a text that reads as the
// same record and writes the same text again, and must survive the CBOR
// form too. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/reader.h"
#include "replay/remote_op.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto op = replay::from_json_bytes(text);
  if (!op) return 0;

  std::string written = replay::to_json_bytes(*op);
  auto back = replay::from_json_bytes(written);
  if (!back || *back != *op) std::abort();
  if (replay::to_json_bytes(*back) != written) std::abort();

  std::vector<uint8_t> bytes;
  replay::write_cbor(*op, bytes);
  cbor::Reader reader(bytes);
  auto from_cbor = replay::read_cbor(reader);
  if (!from_cbor || !reader.at_end() || *from_cbor != *op) std::abort();
  return 0;
}
