// The SHA-256 of each stored image, worked out once in a compaction and
// handed to the checks that read the same row again (the baseline, the
// battery's image audit and the fingerprint after the rewrite), for as long
// as no statement of the connection has written item_image since: hashing a
// space's images is the bulk of a compaction's time, and the rewrite never
// touches them.
//
// A watch on the connection (temporary triggers that call back into the
// memo) counts every insert, update and delete of item_image, whatever runs
// it (a trigger of the space's own included); a write forgets every digest
// known so far, so a row changed under the compaction is hashed anew and
// its change shows in the checks as before. A write rolled back still
// counts: the memo errs towards hashing again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::epoch {

class ImageDigests {
 public:
  // Starts the watch; one memo per connection at a time. The memo must not
  // outlive the connection.
  static Result<std::unique_ptr<ImageDigests>> watch(db::Connection& conn);
  ~ImageDigests();  // ends the watch
  ImageDigests(const ImageDigests&) = delete;
  ImageDigests& operator=(const ImageDigests&) = delete;

  // The digest of `data`, the bytes just read from image row `id`, as 64
  // lower-case hex digits.
  std::string sha256_hex_of(std::string_view id, std::span<const unsigned char> data);

  // sha256_hex_of in two halves, for a caller that hashes elsewhere: the
  // digest known for row `id` of `size` bytes (null when it must be
  // worked out; valid until the next call), and the digest worked out for
  // bytes read since the last write.
  const std::string* known(std::string_view id, std::size_t size);
  void remember(std::string_view id, std::size_t size, std::string sha256);

  // Called by the watch for every row written.
  void note_write() { ++writes_; }

 private:
  explicit ImageDigests(db::Connection& conn) : conn_(conn) {}

  struct Known {
    std::size_t size = 0;
    std::string sha256;
  };
  db::Connection& conn_;
  std::uint64_t writes_ = 0;
  std::uint64_t writes_seen_ = 0;
  std::unordered_map<std::string, Known> known_;
};

// The digest through `digests` when there is one, else worked out afresh.
std::string image_sha256_hex(ImageDigests* digests, std::string_view id, std::span<const unsigned char> data);

}  // namespace quorvel::epoch
