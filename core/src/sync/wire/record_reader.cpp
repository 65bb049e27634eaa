/*
 * Decodes message records and their field values from a CBOR reader. The record reader picks the
 * map or array form, finds out which field comes next and calls back to the caller, whose callback
 * is expected to consume that value, typically with the field readers below. All of them share the
 * one reader position, so a value left unread or read twice would shift everything after it. The
 * first refusal ends the read and is passed up.
 */
#include "sync/wire/record_reader.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace quorvel::sync::wire {
namespace {

using cbor::Decoded;
using cbor::refuse;

// Gives the field's index, which is also its bit number in `seen` and `optional_fields`.
std::optional<size_t> field_named(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == key) return i;
  }
  return std::nullopt;
}

cbor::Checked read_map_record(cbor::Reader& reader, const RecordShape& shape,
                              const std::function<cbor::Checked(size_t)>& read_field) {
  CBOR_TRY(reader.open_map(cbor::Tags::Skip));
  // One bit per field, so a shape can have at most 32 fields.
  uint32_t seen = 0;
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(cbor::Key key, reader.read_key(cbor::KeyKinds::TextOrBytes, cbor::Tags::Skip));
    const std::optional<size_t> field = field_named(shape, key.bytes);
    if (!field) {
      // The key is already consumed; its value must go too, or it would be taken for the next key.
      // Unknown keys are not tracked, so they may repeat.
      CBOR_TRY(reader.skip());
      continue;
    }
    const uint32_t bit = uint32_t{1} << *field;
    // Tested before the callback runs, so a second value never overwrites the first.
    if (seen & bit) return refuse(fmt::format("duplicate field `{}`", shape.fields[*field]));
    seen |= bit;
    CBOR_TRY(read_field(*field));
  }
  CBOR_TRY(reader.close());
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    const uint32_t bit = uint32_t{1} << i;
    // With three fields, optional_fields 0b100 and seen 0b001, field 1 (0b010) is in neither mask
    // and is refused, while field 2 may be absent.
    if (!(seen & bit) && !(shape.optional_fields & bit)) {
      return refuse(fmt::format("missing field `{}`", shape.fields[i]));
    }
  }
  return {};
}

cbor::Checked read_array_record(cbor::Reader& reader, const RecordShape& shape,
                                const std::function<cbor::Checked(size_t)>& read_field) {
  CBOR_TRY(reader.open_array(cbor::Tags::Skip));
  // Position alone names the field here, and optional_fields is not consulted: two elements for
  // three fields are refused at i = 2.
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) {
      return refuse(fmt::format("a record array of {} elements where {} were expected", i,
                                shape.fields.size()));
    }
    CBOR_TRY(read_field(i));
  }
  return {};
}

// Reads at full 64-bit width and compares before narrowing, so 256 for a uint8_t is refused
// instead of wrapping to 0. The maximum itself, 255, is accepted.
template <class T>
Decoded<T> read_unsigned_below(cbor::Reader& reader, const char* what) {
  CBOR_ASSIGN(uint64_t value, read_uint64_field(reader));
  if (value > std::numeric_limits<T>::max()) return refuse(fmt::format("{} out of range", what));
  return static_cast<T>(value);
}

}  // namespace

cbor::Checked read_record(cbor::Reader& reader, const RecordShape& shape,
                          const std::function<cbor::Checked(size_t field)>& read_field) {
  // Tags go first so that peek reports the type of the item they wrap.
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type == cbor::ItemType::Map) return read_map_record(reader, shape, read_field);
  if (type == cbor::ItemType::Array && shape.forms == RecordForms::MapOrArray) {
    return read_array_record(reader, shape, read_field);
  }
  return refuse("a record that is neither a map nor an allowed array");
}

Decoded<std::vector<uint8_t>> read_byte_field(cbor::Reader& reader) {
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type == cbor::ItemType::Bytes) return reader.read_bytes(cbor::Tags::Skip);
  if (type != cbor::ItemType::Array) return refuse("bytes that are neither a byte string nor an array");
  CBOR_ASSIGN(cbor::Container list, reader.open_array(cbor::Tags::Skip));
  std::vector<uint8_t> bytes;
  // An indefinite array has no count. The count only sizes the buffer; has_next decides where the
  // loop ends.
  if (list.count) bytes.reserve(reader.reserve_hint(*list.count, 1));
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(uint8_t byte, read_unsigned_below<uint8_t>(reader, "a byte value"));
    bytes.push_back(byte);
  }
  CBOR_TRY(reader.close());
  return bytes;
}

Decoded<int64_t> read_int64_field(cbor::Reader& reader) {
  return reader.read_int64({.tags = cbor::Tags::Skip, .big_numbers = true});
}

Decoded<uint64_t> read_uint64_field(cbor::Reader& reader) {
  return reader.read_uint64({.tags = cbor::Tags::Skip, .big_numbers = true});
}

Decoded<uint32_t> read_uint32_field(cbor::Reader& reader) {
  return read_unsigned_below<uint32_t>(reader, "an unsigned 32-bit integer");
}

Decoded<uint16_t> read_uint16_field(cbor::Reader& reader) {
  return read_unsigned_below<uint16_t>(reader, "an unsigned 16-bit integer");
}

Decoded<std::vector<std::string>> read_text_list(cbor::Reader& reader) {
  CBOR_ASSIGN(cbor::Container list, reader.open_array(cbor::Tags::Skip));
  std::vector<std::string> texts;
  if (list.count) texts.reserve(reader.reserve_hint(*list.count, sizeof(std::string)));
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(std::string text, reader.read_text(cbor::Tags::Skip));
    texts.push_back(std::move(text));
  }
  CBOR_TRY(reader.close());
  return texts;
}

// On true the value is still unread; on false it has been consumed. Without `undefined_too`, an
// undefined counts as present and is left to the caller's read.
Decoded<bool> read_presence(cbor::Reader& reader, bool undefined_too) {
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  const bool absent =
      type == cbor::ItemType::Null || (undefined_too && type == cbor::ItemType::Undefined);
  if (!absent) return true;
  // Consumed so that the reader stands at the next item.
  CBOR_ASSIGN(cbor::SimpleValue ignored, reader.read_simple(cbor::Tags::Skip));
  (void)ignored;
  return false;
}

}  // namespace quorvel::sync::wire
