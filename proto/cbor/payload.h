// The payload bridge: an op payload between its CBOR item and the JSON value
// type of the core (nlohmann::json). Pure functions; safe on any thread.
//
// The CBOR side holds maps with text keys (any length, definite or
// indefinite, UTF-8), arrays, texts, integers from -2^63 to 2^64-1, floats
// of any width that are finite, false, true and null. Refused on reading:
// byte strings, tags (big numbers included), undefined and other simple
// values, a key that is not a text, a key given twice in one map, NaN and
// infinities, integers below -2^63. On writing, objects are maps in ascending
// byte order of their keys (the order nlohmann::json keeps), floats are
// 8-byte doubles, whole numbers stay integers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "cbor/decoded.h"
#include "cbor/reader.h"
#include "cbor/writer.h"

namespace quorvel::cbor {

// Reads one payload item at the reader's position (its levels count in the
// reader's depth). Non-negative integers become number_unsigned values, as
// the JSON library's own parser makes them.
Decoded<nlohmann::json> read_payload(Reader& reader);

// The payload item that makes up the whole of `input` (trailing bytes are
// refused).
Decoded<nlohmann::json> decode_payload(std::span<const uint8_t> input, ReaderOptions options = {});

// Appends the CBOR item of `value`. Refused, with nothing appended: a float
// that is NaN or infinite, a binary or discarded value. Nesting is not
// limited here; values from the strict readers are at most 256 deep.
Checked write_payload(const nlohmann::json& value, std::vector<uint8_t>& out);
// The same, counted: `out` grows by what the buffer would have (by nothing
// when the value is refused).
Checked write_payload(const nlohmann::json& value, ByteCounter& out);

}  // namespace quorvel::cbor
