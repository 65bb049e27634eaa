// Watermark maps: the one a Hello sends (bounded to a byte budget, walked a
// slice at a time from a cursor), the vetting of a received one, and the
// estimated encoded size that the admission budgets count. Free functions;
// bounded_watermarks reads the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/ops_serve/serve_types.h"

namespace quorvel::sync::ops_serve {

// The CBOR length of (origin as a text, watermark as an integer), both in
// their shortest forms: one entry of an encoded map.
uint64_t encoded_entry_len(std::string_view origin, int64_t watermark);

// 3 plus the length of every entry.
uint64_t estimated_map_size(const Watermarks& entries);

// The local watermarks of as many origins as fit `budget` bytes, continuing
// after `cursor` and wrapping once to the first origin. When the budget cut
// the walk, `cursor` names the last origin taken; when the walk went all the
// way round it is cleared. On an error `cursor` is left as it was.
Result<Watermarks> bounded_watermarks(db::Connection& conn, std::optional<std::string>& cursor,
                                      uint64_t budget);

// A received map with its estimated size, or the sentence naming the first
// non-canonical origin or negative watermark.
Result<PlanMap> vet_watermarks(const Watermarks& received);

}  // namespace quorvel::sync::ops_serve
