/*
 * Translates the pairing messages and the two sealed records between structs and CBOR bytes.
 * Encoding and decoding share the name tables, which are tied by position to the alternatives of
 * PairWire::Body. The writers emit one fixed form, while the readers go through cbor::Reader and
 * accept several. Whatever the reader refuses leaves here as PairError::decode, so callers do not
 * learn which rule failed.
 */
#include "sync/pair/pair_wire.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync/wire/record_reader.h"

namespace quorvel::sync::pair {
namespace {

using cbor::Decoded;
using cbor::refuse;

// Indexed like PairWire::Body's alternatives. On the wire: never change.
constexpr std::array<std::string_view, 5> kNames = {"Pake", "Confirm", "Grant", "Enroll", "Done"};
// Indexed like kNames but one shorter, because Done has no field. Code must deal with Done before
// it indexes this table.
constexpr std::array<std::string_view, 4> kFieldOf = {"msg", "mac", "sealed", "sealed"};
// The position of "Done" in kNames and in Body, and the first index past the end of kFieldOf.
constexpr size_t kDone = 4;

// The order serves twice: the writer emits keys in it, and the reader's callback gets these
// positions as field numbers. Moving an entry means changing write_account_grant and
// read_account_grant with it.
constexpr std::array<std::string_view, 3> kGrantFields = {"account_id", "k_acc", "server_url"};
constexpr std::array<std::string_view, 2> kEnrollFields = {"device_id", "pubkey"};

// Compares exactly, including case: "Grant" gives 2, "grant" gives nothing.
std::optional<size_t> variant_named(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

// Points into the body, so the result lives only as long as the message. Null means Done; the last
// branch serves both Grant and Enroll, whose field has the same name.
const std::vector<uint8_t>* field_of(const PairWire::Body& body) {
  return std::visit(
      [](const auto& m) -> const std::vector<uint8_t>* {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PairWire::Pake>) return &m.msg;
        else if constexpr (std::is_same_v<M, PairWire::Confirm>) return &m.mac;
        else if constexpr (std::is_same_v<M, PairWire::Done>) return nullptr;
        else return &m.sealed;
      },
      body);
}

// The inverse of kNames for the variants with a field. The default stands for 3, Enroll; index 4
// must not come here, and read_wire returns before that can happen.
PairWire with_field(size_t variant, std::vector<uint8_t> bytes) {
  switch (variant) {
    case 0: return {PairWire::Pake{std::move(bytes)}};
    case 1: return {PairWire::Confirm{std::move(bytes)}};
    case 2: return {PairWire::Grant{std::move(bytes)}};
    default: return {PairWire::Enroll{std::move(bytes)}};
  }
}

// A body: a map or an array, untagged, holding the variant's one field.
Decoded<PairWire> read_body(cbor::Reader& reader, size_t variant) {
  // No tags are skipped before this peek, so a tagged body is refused, unlike a tagged message or
  // name.
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type != cbor::ItemType::Map && type != cbor::ItemType::Array) {
    return refuse("a message body that is neither a map nor an array");
  }
  const std::string_view field[] = {kFieldOf[variant]};
  std::vector<uint8_t> bytes;
  // The record has one field, so the callback can ignore the field number it is given.
  CBOR_TRY(wire::read_record(reader, {.fields = field, .forms = wire::RecordForms::MapOrArray},
                             [&](size_t) -> cbor::Checked {
                               CBOR_ASSIGN(bytes, wire::read_byte_field(reader));
                               return {};
                             }));
  return with_field(variant, std::move(bytes));
}

// Takes two shapes. A text item is a bare name, with the body as the next item; a map must hold
// one entry whose key is the name. So "Done" alone and {"Done": x} both give Done, and {"Pake":
// {"msg": b}} gives variant 0 and then reads the inner map.
Decoded<PairWire> read_wire(std::span<const uint8_t> bytes) {
  cbor::Reader reader(bytes);
  // Must come before the peek, which would otherwise see the tag and not the item that selects the
  // shape.
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type == cbor::ItemType::Text) {
    CBOR_ASSIGN(cbor::Key name, reader.read_key(cbor::KeyKinds::TextOnly, cbor::Tags::Skip));
    const std::optional<size_t> variant = variant_named(name.bytes);
    if (!variant) return refuse("a name that names no pairing message");
    if (*variant == kDone) return PairWire{PairWire::Done{}};
    return read_body(reader, *variant);
  }
  if (type != cbor::ItemType::Map) return refuse("a pairing message that is neither a map nor a name");
  CBOR_ASSIGN(cbor::Container outer, reader.open_map(cbor::Tags::Skip));
  // Both an empty map and one with two entries are refused, before any name is read.
  if (outer.count != 1) return refuse("an outer map that does not hold exactly one entry");
  CBOR_ASSIGN(cbor::Key name, reader.read_key(cbor::KeyKinds::TextOrBytes, cbor::Tags::Skip));
  const std::optional<size_t> variant = variant_named(name.bytes);
  if (!variant) return refuse("a name that names no pairing message");
  if (*variant == kDone) return PairWire{PairWire::Done{}};  // its value is not read
  return read_body(reader, *variant);
}

// Fills a default-made record field by field through read_field. On a refusal the half-filled
// record is dropped and only the error is returned.
template <class Record, size_t N, class ReadField>
OrError<Record, PairError> read_map_record(std::span<const uint8_t> bytes,
                                           const std::array<std::string_view, N>& fields,
                                           ReadField read_field) {
  cbor::Reader reader(bytes);
  Record record;
  const cbor::Checked read = wire::read_record(
      reader, {.fields = fields, .forms = wire::RecordForms::MapOnly},
      [&](size_t field) { return read_field(reader, record, field); });
  if (!read) return PairError::decode();
  return record;
}

}  // namespace

std::vector<uint8_t> encode_wire(const PairWire& message) {
  std::vector<uint8_t> out;
  const size_t variant = message.body.index();
  const std::vector<uint8_t>* field = field_of(message.body);
  if (field == nullptr) {
    cbor::write_text(out, kNames[kDone]);
    return out;
  }
  // 32 covers the framing: the longest, Enroll with a 9-byte length head, takes 1 + 7 + 1 + 7 + 9
  // = 25 bytes.
  out.reserve(32 + field->size());
  cbor::write_map_head(out, 1);
  cbor::write_text(out, kNames[variant]);
  cbor::write_map_head(out, 1);
  cbor::write_text(out, kFieldOf[variant]);
  cbor::write_bytes(out, *field);
  return out;
}

OrError<PairWire, PairError> decode_wire(std::span<const uint8_t> bytes) {
  Decoded<PairWire> read = read_wire(bytes);
  if (!read) return PairError::decode();
  return std::move(read).value();
}

std::vector<uint8_t> write_account_grant(const AccountGrant& grant) {
  std::vector<uint8_t> out;
  // The map head and the three keys take 1 + 11 + 6 + 11 = 29 bytes, and three length heads of at
  // most 9 bytes bring that to 56, within the 64.
  out.reserve(64 + grant.account_id.size() + grant.k_acc.size() + grant.server_url.size());
  cbor::write_map_head(out, 3);
  cbor::write_text(out, kGrantFields[0]);
  cbor::write_text(out, grant.account_id);
  cbor::write_text(out, kGrantFields[1]);
  cbor::write_bytes(out, grant.k_acc);
  cbor::write_text(out, kGrantFields[2]);
  cbor::write_text(out, grant.server_url);
  return out;
}

// For a 26-character id and a 32-byte key: 1 for the map head, 10 + 7 for the keys, 2 + 26 and 2 +
// 32 for the values, 80 in all.
std::vector<uint8_t> write_device_enroll(const DeviceEnroll& enroll) {
  std::vector<uint8_t> out;
  out.reserve(32 + enroll.device_id.size() + enroll.pubkey.size());
  cbor::write_map_head(out, 2);
  cbor::write_text(out, kEnrollFields[0]);
  cbor::write_text(out, enroll.device_id);
  cbor::write_text(out, kEnrollFields[1]);
  cbor::write_bytes(out, enroll.pubkey);
  return out;
}

OrError<AccountGrant, PairError> read_account_grant(std::span<const uint8_t> bytes) {
  return read_map_record<AccountGrant>(
      bytes, kGrantFields, [](cbor::Reader& reader, AccountGrant& grant, size_t field) -> cbor::Checked {
        switch (field) {
          case 0: {
            CBOR_ASSIGN(grant.account_id, reader.read_text(cbor::Tags::Skip));
            return {};
          }
          case 1: {
            CBOR_ASSIGN(grant.k_acc, wire::read_byte_field(reader));
            return {};
          }
          // Field 2, server_url, as numbered by kGrantFields.
          default: {
            CBOR_ASSIGN(grant.server_url, reader.read_text(cbor::Tags::Skip));
            return {};
          }
        }
      });
}

OrError<DeviceEnroll, PairError> read_device_enroll(std::span<const uint8_t> bytes) {
  return read_map_record<DeviceEnroll>(
      bytes, kEnrollFields, [](cbor::Reader& reader, DeviceEnroll& enroll, size_t field) -> cbor::Checked {
        if (field == 0) {
          CBOR_ASSIGN(enroll.device_id, reader.read_text(cbor::Tags::Skip));
          return {};
        }
        CBOR_ASSIGN(enroll.pubkey, wire::read_byte_field(reader));
        return {};
      });
}

// The {:?} format quotes and escapes the texts, so control characters received from the other
// device cannot disturb the output.
std::string debug_form(const AccountGrant& grant) {
  return fmt::format("AccountGrant {{ account_id: {:?}, server_url: {:?} }}", grant.account_id,
                     grant.server_url);
}

std::string debug_form(const PairWire& message) {
  const size_t variant = message.body.index();
  const std::vector<uint8_t>* field = field_of(message.body);
  // Has to precede the format call, since kFieldOf has no entry for Done. Other messages show the
  // field's size and not its bytes, as in "Confirm { mac: 32 bytes }".
  if (field == nullptr) return std::string(kNames[kDone]);
  return fmt::format("{} {{ {}: {} bytes }}", kNames[variant], kFieldOf[variant], field->size());
}

}  // namespace quorvel::sync::pair
