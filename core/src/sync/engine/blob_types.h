// The records of image blob transfer that the engine keeps and hands to the
// router: one image being received (Pull) and one image to be sent
// (BlobServe). Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/engine/route.h"

namespace quorvel::sync::engine {

// Images travel in chunks of this many bytes; the last chunk holds the rest.
inline constexpr int64_t kBlobChunkBytes = 262'144;
// The largest image a pull accepts (an image_add declares its size).
inline constexpr int64_t kMaxImageBytes = 33'554'432;

// How many chunks carry an image of `size` bytes: at least one.
constexpr int64_t blob_chunk_count(int64_t size) {
  return size <= kBlobChunkBytes ? 1 : (size + kBlobChunkBytes - 1) / kBlobChunkBytes;
}
// The length of chunk `idx` of an image of `size` bytes (idx in range).
constexpr int64_t blob_chunk_len(int64_t size, int64_t idx) {
  const int64_t rest = size - idx * kBlobChunkBytes;
  return rest < kBlobChunkBytes ? rest : kBlobChunkBytes;
}

struct Pull {
  std::string peer;      // the device that sends it
  std::string transfer;  // fresh ULID text made by the receiver
  std::vector<uint8_t> received;
  uint64_t generation = 0;  // of the route when the pull started
  int64_t expected = 0;     // size in bytes from the image_add op
  uint32_t next_idx = 0;    // next chunk expected
  uint32_t idle_ticks = 0;  // ticks since the last accepted chunk
  Route route = Route::Relay;
};

struct BlobServe {
  std::string peer;  // recipient
  std::string image_id;
  std::string transfer;
  int64_t rowid = 0;  // of the image row in item_image
  int64_t size = 0;   // byte length of the row's data when the pull was answered
  Route route = Route::Relay;  // the leg the pull arrived on
  // The next chunk the router sends; it starts at 0 and the router's blob
  // pump advances it.
  uint32_t next_idx = 0;

  bool is_last(int64_t idx) const { return idx + 1 >= blob_chunk_count(size); }
  bool operator==(const BlobServe&) const = default;
};

// When a wanted image is asked for next. The first two rounds go out at
// once (so a batch walk covers every wanted image), then the gap doubles
// with every round nobody answered, up to kMaxWantGapTicks.
struct WantPace {
  uint64_t gap = 0;        // ticks to wait after the next round
  uint64_t next_tick = 0;  // the image is not asked for before this tick
};
inline constexpr uint64_t kMaxWantGapTicks = 64;

}  // namespace quorvel::sync::engine
