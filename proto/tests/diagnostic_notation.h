// Test helper: CBOR bytes written from diagnostic notation, so that test
// frames read as the data they hold instead of hand-computed bytes.
//
// The subset: unsigned and negative integers, "text" (no escapes), h'hex',
// [a, b], [_ a, b], {k: v}, {_ k: v}, (_ "chunk", "chunk") and
// (_ h'00', h'01') for indefinite strings, tags as N(item), false, true,
// null, undefined and simple(N). Several items separated by commas or
// spaces are written one after the other, as a frame that holds more than
// one item. raw(hex) writes those bytes as they are, for frames that no
// notation can show: a cut-off item, a declared count with fewer items
// behind it, bytes that are no CBOR. It counts as no item of a container,
// so use it at the top level only. Heads are the shortest. Throws std::invalid_argument on text
// outside the subset. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::sync_proto::testing {

std::vector<uint8_t> from_diagnostic(std::string_view notation);

}  // namespace quorvel::sync_proto::testing
