// The reader of the peer message. It takes more than the writer writes (any
// key order, unknown keys, array bodies, indefinite lengths, tags, wider
// heads) so that older and newer writers stay readable, and refuses every
// other shape as a whole.
#include <fmt/format.h>

#include <optional>

#include "sync/engine/msg.h"
#include "sync/engine/msg_wire_names.h"
#include "sync/wire/record_reader.h"

namespace quorvel::sync::engine {
namespace {

using cbor::Decoded;
using cbor::refuse;
using namespace msg_wire;

// Describes a body to read_record. optional_fields is a bit mask over the field indexes, so the
// default 0 makes every field required.
template <size_t N>
wire::RecordShape shape_of(const std::array<std::string_view, N>& fields,
                           uint32_t optional_fields = 0) {
  return {.fields = fields, .optional_fields = optional_fields,
          .forms = wire::RecordForms::MapOrArray};
}

// The returned index doubles as the variant number that read_body switches on. Names must match
// byte for byte, so "ops" does not find "Ops".
std::optional<size_t> variant_named(std::string_view name) {
  for (size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == name) return i;
  }
  return std::nullopt;
}

Decoded<std::map<std::string, int64_t>> read_watermarks(cbor::Reader& reader) {
  CBOR_TRY(reader.open_map(cbor::Tags::Skip));
  std::map<std::string, int64_t> watermarks;
  // Asks for the next entry instead of counting, so a map of indefinite length ends the same way
  // as one with a stated length. The entries may come in any order, since std::map sorts them.
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(std::string origin, reader.read_text(cbor::Tags::Skip));
    CBOR_ASSIGN(int64_t watermark, wire::read_int64_field(reader));
    // One origin named twice is refused, like any repeated key.
    if (!watermarks.emplace(std::move(origin), watermark).second) {
      return refuse("an origin named twice in the watermarks");
    }
  }
  CBOR_TRY(reader.close());
  return watermarks;
}

// The callback receives a field's index in kOpsFields, not its position in the message, which is
// why keys may arrive in any order. The ops are collected in a local and handed out only after the
// whole record was read, so a refusal halfway leaves nothing behind; the other body readers work
// the same way.
Decoded<Msg::Body> read_ops(cbor::Reader& reader) {
  Msg::Ops ops;
  CBOR_TRY(wire::read_record(reader, shape_of(kOpsFields), [&](size_t field) -> cbor::Checked {
    if (field == 0) {
      CBOR_ASSIGN(ops.origin, reader.read_text(cbor::Tags::Skip));
    } else {
      CBOR_ASSIGN(ops.ops, replay::read_cbor_list(reader));
    }
    return {};
  }));
  return Msg::Body(std::move(ops));
}

Decoded<Msg::Body> read_hello(cbor::Reader& reader) {
  Msg::Hello hello;
  // Bit 1 stands for lan and bit 2 for caps; bit 0 is clear, so a hello without watermarks is
  // refused.
  const auto shape = shape_of(kHelloFields, 0b110);  // lan and caps may be missing
  CBOR_TRY(wire::read_record(reader, shape, [&](size_t field) -> cbor::Checked {
    if (field == 0) {
      CBOR_ASSIGN(hello.watermarks, read_watermarks(reader));
      return {};
    }
    // A key can be there without a value; the optional then stays empty, just as if the key were
    // missing.
    CBOR_ASSIGN(bool present, wire::read_presence(reader, /*undefined_too=*/true));
    if (!present) return {};
    if (field == 1) {
      CBOR_ASSIGN(hello.lan, lan::read_lan_ad(reader));
    } else {
      CBOR_ASSIGN(hello.caps, wire::read_text_list(reader));
    }
    return {};
  }));
  return Msg::Body(std::move(hello));
}

Decoded<Msg::Body> read_want(cbor::Reader& reader) {
  Msg::Want want;
  CBOR_TRY(wire::read_record(reader, shape_of(kWantFields), [&](size_t field) -> cbor::Checked {
    if (field == 0) {
      CBOR_ASSIGN(want.origin, reader.read_text(cbor::Tags::Skip));
    } else {
      CBOR_ASSIGN(want.from_seq, wire::read_int64_field(reader));
    }
    return {};
  }));
  return Msg::Body(std::move(want));
}

// The caller names the type because BlobWant and BlobHave look alike here. The callback ignores
// the index, as kImageFields holds a single field.
template <class Body>
Decoded<Msg::Body> read_image_only(cbor::Reader& reader) {
  Body body;
  CBOR_TRY(wire::read_record(reader, shape_of(kImageFields), [&](size_t) -> cbor::Checked {
    CBOR_ASSIGN(body.image_id, reader.read_text(cbor::Tags::Skip));
    return {};
  }));
  return Msg::Body(std::move(body));
}

template <class Body>
Decoded<Msg::Body> read_image_transfer(cbor::Reader& reader) {
  Body body;
  CBOR_TRY(wire::read_record(reader, shape_of(kTransferFields), [&](size_t field) -> cbor::Checked {
    // Any index but 0 means transfer, which holds only while kTransferFields has exactly two
    // fields.
    std::string& text = field == 0 ? body.image_id : body.transfer;
    CBOR_ASSIGN(text, reader.read_text(cbor::Tags::Skip));
    return {};
  }));
  return Msg::Body(std::move(body));
}

Decoded<Msg::Body> read_chunk(cbor::Reader& reader) {
  Msg::BlobChunk chunk;
  CBOR_TRY(wire::read_record(reader, shape_of(kChunkFields), [&](size_t field) -> cbor::Checked {
    switch (field) {
      case 0: {
        CBOR_ASSIGN(chunk.image_id, reader.read_text(cbor::Tags::Skip));
        return {};
      }
      case 1: {
        CBOR_ASSIGN(chunk.transfer, reader.read_text(cbor::Tags::Skip));
        return {};
      }
      case 2: {
        CBOR_ASSIGN(chunk.idx, wire::read_uint32_field(reader));
        return {};
      }
      case 3: {
        CBOR_ASSIGN(chunk.last, reader.read_bool(cbor::Tags::Skip));
        return {};
      }
      // Field 4, data, the last entry of kChunkFields.
      default: {
        CBOR_ASSIGN(chunk.data, wire::read_byte_field(reader));
        return {};
      }
    }
  }));
  return Msg::Body(std::move(chunk));
}

// The case numbers are positions in kVariantNames and in Msg::Body, so all three must change
// together. A mismatch would still compile, because each reader returns the same Body type, and
// would decode one message as another. The default is reached only by 7, BlobChunk, since
// variant_named returns no index past the table.
Decoded<Msg::Body> read_body(cbor::Reader& reader, size_t variant) {
  switch (variant) {
    case 0: return read_ops(reader);
    case 1: return read_hello(reader);
    case 2: return read_want(reader);
    case 3: return read_image_only<Msg::BlobWant>(reader);
    case 4: return read_image_only<Msg::BlobHave>(reader);
    case 5: return read_image_transfer<Msg::BlobPull>(reader);
    case 6: return read_image_transfer<Msg::BlobDeny>(reader);
    default: return read_chunk(reader);
  }
}

// The name, then its body; the caller has positioned the reader at the name.
Decoded<Msg> read_named_body(cbor::Reader& reader, cbor::KeyKinds name_kinds) {
  CBOR_ASSIGN(cbor::Key name, reader.read_key(name_kinds, cbor::Tags::Skip));
  const std::optional<size_t> variant = variant_named(name.bytes);
  // Refused before any of the body is read, since without a known variant there is no shape to
  // read it by.
  if (!variant) return refuse("a variant name that names no message");
  CBOR_ASSIGN(Msg::Body body, read_body(reader, *variant));
  return Msg{std::move(body)};
}

}  // namespace

// Accepts two forms: a map with one entry from variant name to body, which write_msg produces, and
// a bare name followed directly by the body. The probe looks past leading tags to see which one it
// has.
Decoded<Msg> read_msg(std::span<const uint8_t> bytes) {
  cbor::Reader probe(bytes);
  CBOR_TRY(probe.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, probe.peek());
  if (type == cbor::ItemType::Text) {
    // A bare name is the message's first level, as the outer map would be,
    // so the body and what it holds get one level less.
    cbor::Reader reader(bytes, {.max_depth = cbor::kMaxDepth - 1});
    // This reader starts again at the first byte, because the depth limit is set at construction,
    // so the tags the probe already passed must be skipped once more.
    CBOR_TRY(reader.skip_tags());
    return read_named_body(reader, cbor::KeyKinds::TextOnly);
  }
  if (type != cbor::ItemType::Map) return refuse("a message that is neither a map nor a name");
  CBOR_ASSIGN(cbor::Container outer, probe.open_map(cbor::Tags::Skip));
  // An empty map names no message and a map of two entries would name two, so both are refused.
  if (outer.count != 1) return refuse("an outer map that does not hold exactly one entry");
  // Nothing after the body is read: the entry is the whole message.
  return read_named_body(probe, cbor::KeyKinds::TextOrBytes);
}

}  // namespace quorvel::sync::engine
