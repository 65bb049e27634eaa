// Fuzz target: the list reader of remote op records. Whatever it accepts
// must write back to bytes that read as the same records, and writing those
// again must give the same bytes; each record must also survive its JSON
// form. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "replay/remote_op.h"

using namespace quorvel;

namespace {

std::vector<uint8_t> encode(const std::vector<replay::RemoteOp>& ops) {
  std::vector<uint8_t> out;
  cbor::write_array_head(out, ops.size());
  for (const auto& op : ops) replay::write_cbor(op, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cbor::Reader reader(std::span<const uint8_t>(data, size));
  auto ops = replay::read_cbor_list(reader);
  if (!ops) return 0;

  std::vector<uint8_t> written = encode(*ops);
  cbor::Reader again(written);
  auto back = replay::read_cbor_list(again);
  if (!back || !again.at_end() || *back != *ops) std::abort();
  if (encode(*back) != written) std::abort();

  for (const auto& op : *ops) {
    auto from_json = replay::from_json_bytes(replay::to_json_bytes(op));
    if (!from_json || *from_json != op) std::abort();
  }
  return 0;
}
