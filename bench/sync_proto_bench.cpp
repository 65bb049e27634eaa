// Encoding a Send that carries a 262,144-byte blob (a large sealed snapshot
// chunk), beside one memcpy of the blob into a fresh buffer. The goal is
// that encode copies the blob once and allocates once: within 2x of the
// memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sync_proto/client_msg.h"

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
