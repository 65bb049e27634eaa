// A 262,144-byte blob (a large sealed snapshot chunk) through the protocol:
// encoding a Send that carries it and decoding a Deliver that carries it,
// beside one memcpy of the blob into a fresh buffer. The goal is that each
// copies the blob once (encode also allocates once): within 2x of the
// memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "cbor/writer.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/decode.h"

namespace {

using namespace quorvel;

constexpr size_t kBlobSize = 262144;

std::vector<uint8_t> some_blob() {
  std::vector<uint8_t> blob(kBlobSize);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 131 + 7);
  return blob;
}

void BM_SyncProtoEncodeSendBlob(benchmark::State& state) {
  const sync_proto::ClientMsg msg{
      sync_proto::ClientMsg::Send{42, "01J8ZQ5A0B1C2D3E4F5G6H7J8K", sync_proto::Lane::Mail, some_blob()}};
  for (auto _ : state) {
    auto bytes = sync_proto::encode(msg);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}
BENCHMARK(BM_SyncProtoEncodeSendBlob);

// {"Deliver": {"from": id, "to": id, "blob": the blob}}, as the server sends it.
std::vector<uint8_t> deliver_frame() {
  std::vector<uint8_t> frame;
  cbor::write_map_head(frame, 1);
  cbor::write_text(frame, "Deliver");
  cbor::write_map_head(frame, 3);
  cbor::write_text(frame, "from");
  cbor::write_text(frame, "01J8ZQ5A0B1C2D3E4F5G6H7J8K");
  cbor::write_text(frame, "to");
  cbor::write_text(frame, "01J8ZQ5A0B1C2D3E4F5G6H7J8M");
  cbor::write_text(frame, "blob");
  cbor::write_bytes(frame, some_blob());
  return frame;
}

void BM_SyncProtoDecodeDeliverBlob(benchmark::State& state) {
  const auto frame = deliver_frame();
  for (auto _ : state) {
    auto result = sync_proto::decode(frame);
    if (!std::holds_alternative<sync_proto::ServerMsg>(result)) {
      state.SkipWithError("the frame did not decode");
      break;
    }
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}
BENCHMARK(BM_SyncProtoDecodeDeliverBlob);

// The floor: one allocation and one copy of the blob.
void BM_SyncProtoMemcpyBlob(benchmark::State& state) {
  const auto blob = some_blob();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[blob.size()]);
    std::memcpy(copy.get(), blob.data(), blob.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}
BENCHMARK(BM_SyncProtoMemcpyBlob);

}  // namespace
