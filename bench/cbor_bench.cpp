// Decoding and encoding a list of 500 remote op records (about 250 KB, the
// size of a busy Ops frame) with our strict codec, beside the JSON library's
// own CBOR reader and writer on the same bytes. The goal is to stay within
// 2x of the JSON library, which checks far less (no depth limit, no UTF-8
// check of keys, last of two equal keys wins). Both sides build the same
// nlohmann::json payload values; ours also builds the records' strings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "replay/remote_op.h"

namespace {

using namespace quorvel;
using nlohmann::json;

constexpr int kRecords = 500;

std::string id_text(std::mt19937& rng) {
  static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01J8";
  while (id.size() < 26) id += alphabet[rng() % 32];
  return id;
}

std::string words(std::mt19937& rng, size_t count) {
  static const char* const pool[] = {"买牛奶",   "会议",    "notes", "draft", "周报", "review",
                                     "下午三点", "project", "电话",  "ideas", "整理", "list"};
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += pool[rng() % std::size(pool)];
  }
  return out;
}

// An op payload of realistic shape: 5 to 10 members of texts, integers,
// floats, flags and a nested array or object.
json some_payload(std::mt19937& rng) {
  json payload = json::object();
  payload["field"] = "content";
  payload["value"] = words(rng, 14 + rng() % 28);
  payload["position"] = "a" + std::to_string(rng() % 1000);
  payload["rev"] = rng() % 100000;
  payload["weight"] = static_cast<double>(rng() % 10000) / 7.0;
  const int extra = static_cast<int>(rng() % 6);
  if (extra > 0) payload["tags"] = json::array({words(rng, 1), words(rng, 1), words(rng, 2)});
  if (extra > 1) payload["pinned"] = rng() % 2 == 0;
  if (extra > 2) payload["due"] = nullptr;
  if (extra > 3) payload["image_seqs"] = json::array({1, 2, rng() % 40});
  if (extra > 4) payload["meta"] = json{{"by", id_text(rng)}, {"at", 1726000000000 + rng() % 1000}};
  return payload;
}

std::vector<replay::RemoteOp> some_ops() {
  std::mt19937 rng(20);
  const std::string device = id_text(rng);
  std::vector<replay::RemoteOp> ops;
  for (int i = 0; i < kRecords; ++i) {
    char hlc_head[32];
    std::snprintf(hlc_head, sizeof hlc_head, "%013llx-%08x-",
                  static_cast<unsigned long long>(0x191f3a2b4c5dULL + i * 17ULL),
                  static_cast<unsigned>(i % 3));
    ops.push_back(replay::RemoteOp{id_text(rng), hlc_head + device, "item", id_text(rng),
                                   "set_field", some_payload(rng), i + 1});
  }
  return ops;
}

std::vector<uint8_t> encode(const std::vector<replay::RemoteOp>& ops) {
  std::vector<uint8_t> out;
  cbor::write_array_head(out, ops.size());
  for (const auto& op : ops) replay::write_cbor(op, out);
  return out;
}

// The records, their bytes and the same bytes as the JSON library's value.
struct Frame {
  std::vector<replay::RemoteOp> ops = some_ops();
  std::vector<uint8_t> bytes = encode(ops);
  json value = json::from_cbor(bytes);
};

const Frame& frame() {
  static const Frame f;
  return f;
}

void BM_DecodeOurs(benchmark::State& state) {
  const auto& bytes = frame().bytes;
  for (auto _ : state) {
    cbor::Reader reader(bytes);
    auto ops = replay::read_cbor_list(reader);
    if (!ops || ops->size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ops);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMicrosecond);

void BM_DecodeJsonLibrary(benchmark::State& state) {
  const auto& bytes = frame().bytes;
  for (auto _ : state) {
    json value = json::from_cbor(bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeJsonLibrary)->Unit(benchmark::kMicrosecond);

void BM_EncodeOurs(benchmark::State& state) {
  const auto& ops = frame().ops;
  for (auto _ : state) {
    std::vector<uint8_t> out = encode(ops);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().bytes.size()));
}
BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMicrosecond);

void BM_EncodeJsonLibrary(benchmark::State& state) {
  const auto& value = frame().value;
  for (auto _ : state) {
    std::vector<uint8_t> out = json::to_cbor(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().bytes.size()));
}
BENCHMARK(BM_EncodeJsonLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace
