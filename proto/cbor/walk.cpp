/*
 * Runs a fresh reader over the input for a single skip, so the reader's rules decide what passes
 * and its position gives the length.
 */
#include "cbor/walk.h"

namespace quorvel::cbor {

Decoded<size_t> walk_item(std::span<const uint8_t> input, ReaderOptions options) {
  Reader reader(input, options);
  CBOR_TRY(reader.skip());
  return reader.position();
}

Checked check_well_formed(std::span<const uint8_t> input, ReaderOptions options) {
  CBOR_ASSIGN(size_t length, walk_item(input, options));
  if (length != input.size()) return refuse("bytes after the item");
  return {};
}

}  // namespace quorvel::cbor
