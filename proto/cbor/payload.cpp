/*
 * Maps JSON values to CBOR items and back by recursion on both sides. Reading peeks at the item
 * type, then either reads a scalar or enters read_array or read_object, which call read_payload
 * again for each child; the Reader carries position and depth through all of it. Writing runs one
 * template over either a byte buffer or a counter, and the public write_payload functions undo
 * partial output when a nested value is refused.
 */
#include "cbor/payload.h"

#include <cmath>
#include <limits>

#include "cbor/writer.h"

namespace quorvel::cbor {
namespace {

using nlohmann::json;

// The loop asks has_next before each element, so definite and indefinite arrays take the same
// path; close then checks the count or consumes the break.
Decoded<json> read_array(Reader& reader) {
  CBOR_ASSIGN(Container head, reader.open_array(Tags::Refuse));
  json array = json::array();
  if (head.count) {
    // Each element takes at least one byte, so the input bounds the count.
    array.get_ref<json::array_t&>().reserve(reader.reserve_hint(*head.count, sizeof(json)));
  }
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(json element, read_payload(reader));
    array.get_ref<json::array_t&>().push_back(std::move(element));
  }
  CBOR_TRY(reader.close());
  return array;
}

// Keys and values must be read strictly in turn, because the reader tracks which of the two comes
// next. has_next is asked before a key, not between a key and its value.
Decoded<json> read_object(Reader& reader) {
  CBOR_TRY(reader.open_map(Tags::Refuse));
  json object = json::object();
  auto& members = object.get_ref<json::object_t&>();
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(ItemType key_type, reader.peek());
    if (key_type != ItemType::Text) return refuse("payload object key is not a text string");
    CBOR_ASSIGN(std::string key, reader.read_text(Tags::Refuse));
    CBOR_ASSIGN(json value, read_payload(reader));
    // emplace leaves the first member in place and reports false for a repeat. The comparison is
    // on decoded text, so a key sent in chunks still collides with the same key sent whole.
    if (!members.emplace(std::move(key), std::move(value)).second) {
      return refuse("payload object names a key twice");
    }
  }
  CBOR_TRY(reader.close());
  return object;
}

// Writes straight to out as it goes. A refusal deep inside leaves the enclosing heads and earlier
// members already written, so callers must restore out themselves.
template <class Out>
Checked write_value(const json& value, Out& out) {
  switch (value.type()) {
    case json::value_t::null:
      write_null(out);
      return {};
    case json::value_t::boolean:
      write_bool(out, value.get<bool>());
      return {};
    case json::value_t::number_integer:
      write_int(out, value.get<int64_t>());
      return {};
    case json::value_t::number_unsigned:
      write_unsigned(out, value.get<uint64_t>());
      return {};
    case json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return refuse("payload float is NaN or infinite");
      write_double(out, number);
      return {};
    }
    case json::value_t::string:
      write_text(out, value.get_ref<const std::string&>());
      return {};
    case json::value_t::array:
      write_array_head(out, value.size());
      for (const json& element : value) CBOR_TRY(write_value(element, out));
      return {};
    case json::value_t::object:
      // nlohmann::json keeps members in std::map order, which is byte order.
      write_map_head(out, value.size());
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        write_text(out, key);
        CBOR_TRY(write_value(member, out));
      }
      return {};
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return refuse("payload value has no CBOR form");
}

}  // namespace

Decoded<json> read_payload(Reader& reader) {
  CBOR_ASSIGN(ItemType type, reader.peek());
  switch (type) {
    case ItemType::Unsigned:
    case ItemType::Negative: {
      CBOR_ASSIGN(Integer integer, reader.read_integer({Tags::Refuse, false}));
      if (!integer.negative) return json(integer.magnitude);
      // A negative item carries n for the value -1 - n. The largest n allowed, 2^63 - 1, gives
      // exactly -2^63, so the cast and the subtraction below cannot overflow.
      if (integer.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return refuse("payload integer below -2^63");
      }
      return json(-1 - static_cast<int64_t>(integer.magnitude));
    }
    case ItemType::Float: {
      CBOR_ASSIGN(double number, reader.read_float(Tags::Refuse));
      if (!std::isfinite(number)) return refuse("payload float is NaN or infinite");
      return json(number);
    }
    case ItemType::Text: {
      CBOR_ASSIGN(std::string text, reader.read_text(Tags::Refuse));
      return json(std::move(text));
    }
    case ItemType::False:
    case ItemType::True:
    case ItemType::Null: {
      CBOR_ASSIGN(SimpleValue simple, reader.read_simple(Tags::Refuse));
      if (simple == SimpleValue::Null) return json(nullptr);
      return json(simple == SimpleValue::True);
    }
    case ItemType::Array:
      return read_array(reader);
    case ItemType::Map:
      return read_object(reader);
    case ItemType::Undefined:
      return refuse("undefined in a payload");
    case ItemType::Bytes:
      return refuse("byte string in a payload");
    case ItemType::Tag:
      return refuse("tag in a payload");
    case ItemType::Break:
      return refuse("a break where a payload value was expected");
  }
  return refuse("unknown item in a payload");
}

Decoded<json> decode_payload(std::span<const uint8_t> input, ReaderOptions options) {
  Reader reader(input, options);
  CBOR_ASSIGN(json value, read_payload(reader));
  if (!reader.at_end()) return refuse("bytes after the payload");
  return value;
}

Checked write_payload(const json& value, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  Checked written = write_value(value, out);
  // Cuts off whatever write_value appended before it failed; bytes that were in the buffer before
  // the call stay.
  if (!written) out.resize(start);
  return written;
}

// Shares write_value with the buffer overload, so both refuse the same values.
Checked write_payload(const json& value, ByteCounter& out) {
  const size_t start = out.bytes;
  Checked written = write_value(value, out);
  if (!written) out.bytes = start;
  return written;
}

}  // namespace quorvel::cbor
