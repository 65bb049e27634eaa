// Reading the records of the sync messages (the peer message, the snapshot
// messages, the LAN advertisement) by one set of rules: a record is a map of
// its field names, or, where allowed, an array of its fields in declaration
// order. Pure functions over the caller's reader; safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "cbor/decoded.h"
#include "cbor/reader.h"

namespace quorvel::sync::wire {

enum class RecordForms { MapOnly, MapOrArray };

struct RecordShape {
  std::span<const std::string_view> fields;  // names in declaration order
  uint32_t optional_fields = 0;              // bit i: field i may be missing from a map
  RecordForms forms = RecordForms::MapOnly;
};

// Reads one record at the reader's position (tags in front skipped),
// calling `read_field(i)` to read the value of field i where it stands.
// Map form: keys are definite text or byte strings of at most 4,096 bytes,
// compared byte for byte; a key that names no field is skipped with its
// value; a field named twice, or a required one missing at the end, is
// refused; the reader is left behind the map. Array form: one element per
// field in declaration order, every field present (an optional one as
// null); an array that ends early is refused. Elements after the last field
// are not read, so the reader is left inside the array: only the outermost
// record of a message may be in array form.
cbor::Checked read_record(cbor::Reader& reader, const RecordShape& shape,
                          const std::function<cbor::Checked(size_t field)>& read_field);

// A byte field: a byte string of definite or indefinite length, or an array
// (definite or indefinite) of integers 0 to 255 taken as the bytes in order.
cbor::Decoded<std::vector<uint8_t>> read_byte_field(cbor::Reader& reader);

// Integer fields: any integer encoding (any head width, the big-number tags
// when the value fits), tags in front skipped; floats and values out of
// range are refused.
cbor::Decoded<int64_t> read_int64_field(cbor::Reader& reader);
cbor::Decoded<uint64_t> read_uint64_field(cbor::Reader& reader);
cbor::Decoded<uint32_t> read_uint32_field(cbor::Reader& reader);
cbor::Decoded<uint16_t> read_uint16_field(cbor::Reader& reader);

// An array (definite or indefinite, tags skipped) of texts of any length form.
cbor::Decoded<std::vector<std::string>> read_text_list(cbor::Reader& reader);

// Skips the tags in front of an optional value and consumes it when it is
// null (or, with `undefined_too`, undefined). True when a value stands there
// for the caller to read.
cbor::Decoded<bool> read_presence(cbor::Reader& reader, bool undefined_too);

}  // namespace quorvel::sync::wire
