/*
 * Turns snapshot messages into CBOR and back. Writing visits the variant and lets the matching
 * write_body append its bytes; reading finds the variant by its name and passes the same reader on
 * to read_offer or read_chunk, which fill the fields one by one. Both directions use the name
 * tables at the top, so a name is spelled in one place. Nothing is kept between calls.
 */
#include "sync/boot/boot_msg.h"

#include <array>
#include <optional>
#include <string_view>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync/wire/record_reader.h"

namespace quorvel::sync::boot {
namespace {

using cbor::Decoded;
using cbor::refuse;

// Indexed like BootMsg::Body's alternatives. On the wire: never change.
constexpr std::array<std::string_view, 3> kVariantNames = {"Req", "Offer", "Chunk"};
// A field's position here is also its number in the switch of read_offer or read_chunk and its
// place in write_body, so moving an entry means changing all three.
constexpr std::array<std::string_view, 3> kOfferFields = {"transfer", "bytes", "sha256"};
constexpr std::array<std::string_view, 4> kChunkFields = {"transfer", "idx", "last", "data"};

constexpr size_t kReq = 0, kOffer = 1, kChunk = 2;

template <size_t N>
wire::RecordShape shape_of(const std::array<std::string_view, N>& fields) {
  return {.fields = fields, .forms = wire::RecordForms::MapOrArray};
}

std::optional<size_t> variant_named(std::string_view name) {
  for (size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == name) return i;
  }
  return std::nullopt;
}

void write_body(const BootMsg::Req&, std::vector<uint8_t>& out) {
  cbor::write_text(out, kVariantNames[kReq]);
}

void write_body(const BootMsg::Offer& offer, std::vector<uint8_t>& out) {
  // The outer map has one entry: the variant name as key, the map of fields as value.
  cbor::write_map_head(out, 1);
  cbor::write_text(out, kVariantNames[kOffer]);
  cbor::write_map_head(out, kOfferFields.size());
  cbor::write_text(out, kOfferFields[0]);
  cbor::write_text(out, offer.transfer);
  cbor::write_text(out, kOfferFields[1]);
  cbor::write_int(out, offer.bytes);
  cbor::write_text(out, kOfferFields[2]);
  cbor::write_bytes(out, offer.sha256);
}

void write_body(const BootMsg::Chunk& chunk, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, 1);
  cbor::write_text(out, kVariantNames[kChunk]);
  cbor::write_map_head(out, kChunkFields.size());
  cbor::write_text(out, kChunkFields[0]);
  cbor::write_text(out, chunk.transfer);
  cbor::write_text(out, kChunkFields[1]);
  // The shortest head takes one byte up to 23, two up to 255 and three up to 65535, so later
  // chunks are slightly longer for the same data.
  cbor::write_unsigned(out, chunk.idx);
  cbor::write_text(out, kChunkFields[2]);
  cbor::write_bool(out, chunk.last);
  cbor::write_text(out, kChunkFields[3]);
  cbor::write_bytes(out, chunk.data);
}

// Starts with the reader just behind the variant name. Only the form of the fields is settled
// here; BootReceiver::start decides whether the size is in range and the digest has 32 bytes.
Decoded<BootMsg> read_offer(cbor::Reader& reader) {
  BootMsg::Offer offer;
  CBOR_TRY(wire::read_record(reader, shape_of(kOfferFields), [&](size_t field) -> cbor::Checked {
    switch (field) {
      case 0: {
        CBOR_ASSIGN(offer.transfer, reader.read_text(cbor::Tags::Skip));
        return {};
      }
      case 1: {
        CBOR_ASSIGN(offer.bytes, wire::read_int64_field(reader));
        return {};
      }
      default: {
        CBOR_ASSIGN(offer.sha256, wire::read_byte_field(reader));
        return {};
      }
    }
  }));
  return BootMsg{std::move(offer)};
}

// A single message can't show whether its index follows the one before or its length fits the
// transfer, so both are left to BootReceiver::on_chunk.
Decoded<BootMsg> read_chunk(cbor::Reader& reader) {
  BootMsg::Chunk chunk;
  CBOR_TRY(wire::read_record(reader, shape_of(kChunkFields), [&](size_t field) -> cbor::Checked {
    switch (field) {
      case 0: {
        CBOR_ASSIGN(chunk.transfer, reader.read_text(cbor::Tags::Skip));
        return {};
      }
      case 1: {
        CBOR_ASSIGN(chunk.idx, wire::read_uint32_field(reader));
        return {};
      }
      case 2: {
        CBOR_ASSIGN(chunk.last, reader.read_bool(cbor::Tags::Skip));
        return {};
      }
      default: {
        CBOR_ASSIGN(chunk.data, wire::read_byte_field(reader));
        return {};
      }
    }
  }));
  return BootMsg{std::move(chunk)};
}

}  // namespace

void write_boot_msg(const BootMsg& msg, std::vector<uint8_t>& out) {
  // The overload is chosen at compile time, so a new alternative without its own write_body does
  // not build.
  std::visit([&](const auto& body) { write_body(body, out); }, msg.body);
}

Decoded<BootMsg> read_boot_msg(std::span<const uint8_t> bytes) {
  cbor::Reader reader(bytes);
  // Leading tags go first, so that peek reports the type of the item they wrap.
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type == cbor::ItemType::Text || type == cbor::ItemType::Bytes) {
    // A bare name is the form of a variant without fields.
    CBOR_ASSIGN(cbor::Key name, reader.read_key(cbor::KeyKinds::TextOrBytes, cbor::Tags::Skip));
    const std::optional<size_t> variant = variant_named(name.bytes);
    if (!variant) return refuse("a variant name that names no snapshot message");
    // A bare "Offer" or "Chunk" is a known name, but there is nothing to fill its fields from.
    if (*variant != kReq) return refuse("a bare name where a variant with fields was expected");
    return BootMsg{BootMsg::Req{}};
  }
  if (type != cbor::ItemType::Map) return refuse("a snapshot message that is neither a map nor a name");
  // For {"Chunk": {…}} the count is 1 and the key gives index 2, which leaves the reader at the
  // inner map for read_chunk.
  CBOR_ASSIGN(cbor::Container outer, reader.open_map(cbor::Tags::Skip));
  if (outer.count != 1) return refuse("an outer map that does not hold exactly one entry");
  CBOR_ASSIGN(cbor::Key name, reader.read_key(cbor::KeyKinds::TextOrBytes, cbor::Tags::Skip));
  const std::optional<size_t> variant = variant_named(name.bytes);
  if (!variant) return refuse("a variant name that names no snapshot message");
  switch (*variant) {
    case kReq: return BootMsg{BootMsg::Req{}};  // its value is not read
    case kOffer: return read_offer(reader);
    // variant_named gives 0, 1 or 2 here, so this is Chunk.
    default: return read_chunk(reader);
  }
}

}  // namespace quorvel::sync::boot
