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
  Route route = Route::Relay;
  bool operator==(const BlobServe&) const = default;
};

}  // namespace quorvel::sync::engine
