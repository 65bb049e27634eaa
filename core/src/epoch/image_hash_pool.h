// The SHA-256 of a run of images, worked out on a few threads while the
// caller reads the next ones: hashing a space's images is most of a
// compaction's time, and one image's digest cannot be split, but several
// images can be hashed at once. The digests (64 lower-case hex digits, as
// sha256_hex gives them) are taken back in the order the images went in;
// memory is bounded by capacity() times the largest image (ordered_pool.h).
//
// Used by one caller thread; not copyable or movable.
#pragma once

#include <string>

#include "base/ordered_pool.h"
#include "base/sha256.h"

namespace quorvel::epoch {

class ImageHashPool : public OrderedPool<std::string> {
 public:
  static std::size_t default_threads() { return pool_threads(); }

  explicit ImageHashPool(std::size_t threads = default_threads())
      : OrderedPool(threads, [](std::span<const unsigned char> bytes, std::uint64_t) { return sha256_hex(bytes); }) {}
};

}  // namespace quorvel::epoch
