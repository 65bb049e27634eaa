// The reading of field values and records for the message readers: one reader per field
// type, and the reading of a record as a map of its fields by name or as an
// array of them by position. Internal to the library; every function keeps
// no state and is safe on any thread with its own reader.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cbor/reader.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync_proto::decode_detail {

using cbor::Checked;
using cbor::ItemType;
using cbor::KeyKinds;
using cbor::Reader;
using cbor::Tags;
using cbor::refuse;

// The reader and the bytes under it: the byte-string reader looks at a head
// itself to take a definite string as one view, copied once.
struct In {
  Reader& reader;
  std::span<const uint8_t> bytes;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- Field values, by the type of the field.

Checked read_value(In& in, std::string& out);
Checked read_value(In& in, std::vector<uint8_t>& out);
Checked read_value(In& in, uint64_t& out);
Checked read_value(In& in, uint32_t& out);
Checked read_value(In& in, bool& out);
Checked read_value(In& in, PairEvent& out);
Checked read_value(In& in, Restriction& out);
Checked read_value(In& in, DataPlane& out);
Checked read_value(In& in, DeviceAction& out);
Checked read_value(In& in, Lane& out);
Checked read_value(In& in, RosterEntry& out);
template <class T>
Checked read_value(In& in, std::optional<T>& out);
template <class T>
Checked read_value(In& in, std::vector<T>& out);

// Null or undefined make the field absent. A tag in front of null is not
// skipped here: the tagged null is read as the type and refused.
template <class T>
Checked read_value(In& in, std::optional<T>& out) {
  CBOR_ASSIGN(ItemType type, in.reader.peek());
  if (type == ItemType::Null || type == ItemType::Undefined) {
    CBOR_ASSIGN(cbor::SimpleValue ignored, in.reader.read_simple(Tags::Refuse));
    (void)ignored;
    out.reset();
    return {};
  }
  T value{};
  CBOR_TRY(read_value(in, value));
  out = std::move(value);
  return {};
}

// An array read for exactly its elements, or the empty byte string as an
// empty list (no element type here is one byte long). The first element that
// cannot be read refuses the whole list.
template <class T>
Checked read_value(In& in, std::vector<T>& out) {
  CBOR_ASSIGN(auto last_tag, in.reader.skip_tags());
  (void)last_tag;
  CBOR_ASSIGN(ItemType type, in.reader.peek());
  if (type == ItemType::Bytes) {
    CBOR_ASSIGN(std::vector<uint8_t> bytes, in.reader.read_bytes(Tags::Skip));
    if (!bytes.empty()) return refuse("a non-empty byte string where a list was expected");
    return {};
  }
  CBOR_ASSIGN(cbor::Container array, in.reader.open_array(Tags::Skip));
  // A declared count is never trusted: at most what the frame can still
  // hold, and never more than 1 MiB, is reserved before the elements come.
  if (array.count) out.reserve(in.reader.reserve_hint(*array.count, sizeof(T)));
  for (;;) {
    CBOR_ASSIGN(bool more, in.reader.has_next());
    if (!more) break;
    T element{};
    CBOR_TRY(read_value(in, element));
    out.push_back(std::move(element));
  }
  return in.reader.close();
}

// ---- Records: a map of fields by name, or (for a message body) an array
// of them by position.

template <class Record>
struct FieldReader {
  std::string_view name;
  // The key may be missing from a map of fields: an optional field is then
  // absent, a list left out when empty is empty. In the positional form
  // every field needs its element all the same.
  bool optional;
  Checked (*read)(In&, Record&);
};

template <class Record, auto Member>
constexpr FieldReader<Record> field(std::string_view name) {
  using Value = std::remove_cvref_t<decltype(std::declval<Record&>().*Member)>;
  return {name, IsOptional<Value>::value,
          [](In& in, Record& record) -> Checked { return read_value(in, record.*Member); }};
}

// A list that the writer leaves out of the map when it is empty; a missing
// key reads as the empty list.
template <class Record, auto Member>
constexpr FieldReader<Record> list_left_out_when_empty(std::string_view name) {
  FieldReader<Record> reader = field<Record, Member>(name);
  reader.optional = true;
  return reader;
}

// The entries of an opened map, in any order. A known key read twice (also
// when written once as text and once as bytes) refuses the frame; an
// unknown key's value is skipped but must be well-formed.
template <class Record, size_t N>
Checked read_fields_by_name(In& in, const std::array<FieldReader<Record>, N>& fields, Record& record) {
  std::bitset<N> seen;
  for (;;) {
    CBOR_ASSIGN(bool more, in.reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(cbor::Key key, in.reader.read_key(KeyKinds::TextOrBytes, Tags::Skip, cbor::kMaxKeyBytes));
    size_t index = 0;
    while (index < N && fields[index].name != key.bytes) ++index;
    if (index == N) {
      CBOR_TRY(in.reader.skip());
      continue;
    }
    if (seen[index]) return refuse("a field given twice");
    seen.set(index);
    CBOR_TRY(fields[index].read(in, record));
  }
  CBOR_TRY(in.reader.close());
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i] && !fields[i].optional) return refuse("a required field is missing");
  }
  return {};
}

// The elements of an opened array, in declaration order; every field needs
// its element (null stands for an absent optional one). Elements after the
// last field, and the array's end, are not read.
template <class Record, size_t N>
Checked read_fields_by_position(In& in, const std::array<FieldReader<Record>, N>& fields, Record& record) {
  for (const FieldReader<Record>& field_reader : fields) {
    CBOR_ASSIGN(bool more, in.reader.has_next());
    if (!more) return refuse("an array body ends before its last field");
    CBOR_TRY(field_reader.read(in, record));
  }
  return {};
}

template <class Record, size_t N>
Checked read_body(In& in, const std::array<FieldReader<Record>, N>& fields, Record& record) {
  CBOR_ASSIGN(ItemType type, in.reader.peek());
  if (type == ItemType::Map) {
    CBOR_ASSIGN(cbor::Container map, in.reader.open_map(Tags::Refuse));
    (void)map;
    return read_fields_by_name(in, fields, record);
  }
  if (type == ItemType::Array) {
    CBOR_ASSIGN(cbor::Container array, in.reader.open_array(Tags::Refuse));
    (void)array;
    return read_fields_by_position(in, fields, record);
  }
  return refuse("a body that is neither a map nor an array");
}

}  // namespace quorvel::sync_proto::decode_detail
