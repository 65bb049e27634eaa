// Fuzz target: the well-formedness walk under both nesting policies. The
// walk must agree with a reader that skips the same item, and counting tags
// as levels can only refuse more, never less. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cbor/reader.h"
#include "cbor/walk.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto free_tags = cbor::walk_item(input, {.tags_count_as_level = false});
  auto counted = cbor::walk_item(input, {.tags_count_as_level = true});
  if (counted.ok() && (!free_tags.ok() || *free_tags != *counted)) std::abort();
  if (free_tags.ok() && *free_tags > size) std::abort();

  cbor::Reader reader(input);
  const bool skipped = reader.skip().ok();
  if (skipped != free_tags.ok()) std::abort();
  if (skipped && reader.position() != *free_tags) std::abort();
  return 0;
}
