#include "sync/lan/lan_wire.h"

#include <array>
#include <optional>
#include <string_view>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync/wire/record_reader.h"

namespace quorvel::sync::lan {
namespace {

using cbor::Decoded;
using cbor::refuse;

// Indexed like LanWire::Body and LanMsg::Body.
constexpr std::array<std::string_view, 6> kWireNames = {"Intro", "Accept", "Confirm",
                                                        "Frame", "Ping",   "Pong"};
constexpr std::array<std::string_view, 2> kMsgNames = {"Accept", "Confirm"};

constexpr std::array<std::string_view, 4> kIntroFields = {"ver", "from", "nonce_d", "mac"};
constexpr std::array<std::string_view, 1> kBlobFields = {"blob"};
constexpr std::array<std::string_view, 3> kFrameFields = {"from", "to", "blob"};
constexpr std::array<std::string_view, 3> kMsgAcceptFields = {"nonce_d", "nonce_l", "sig_l"};
constexpr std::array<std::string_view, 2> kMsgConfirmFields = {"nonce_l", "sig_d"};

template <size_t N>
wire::RecordShape shape_of(const std::array<std::string_view, N>& fields) {
  return {.fields = fields, .optional_fields = 0, .forms = wire::RecordForms::MapOrArray};
}

void write_field(std::vector<uint8_t>& out, std::string_view name,
                 const std::vector<uint8_t>& bytes) {
  cbor::write_text(out, name);
  cbor::write_bytes(out, bytes);
}

void write_field(std::vector<uint8_t>& out, std::string_view name, std::string_view text) {
  cbor::write_text(out, name);
  cbor::write_text(out, text);
}

void open_variant(std::vector<uint8_t>& out, std::string_view name, size_t fields) {
  cbor::write_map_head(out, 1);
  cbor::write_text(out, name);
  cbor::write_map_head(out, fields);
}

template <size_t N>
std::optional<size_t> index_named(const std::array<std::string_view, N>& names,
                                  std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Reads a record whose every field is a byte string into `fields`, in
// declaration order.
template <size_t N>
cbor::Checked read_byte_record(cbor::Reader& reader, const std::array<std::string_view, N>& names,
                               std::array<std::vector<uint8_t>*, N> fields) {
  return wire::read_record(reader, shape_of(names), [&](size_t field) -> cbor::Checked {
    CBOR_ASSIGN(*fields[field], wire::read_byte_field(reader));
    return {};
  });
}

Decoded<LanWire::Body> read_wire_body(cbor::Reader& reader, size_t variant) {
  switch (variant) {
    case 0: {
      LanWire::Intro intro;
      CBOR_TRY(wire::read_record(reader, shape_of(kIntroFields), [&](size_t field) -> cbor::Checked {
        switch (field) {
          case 0: {
            CBOR_ASSIGN(intro.ver, wire::read_uint64_field(reader));
            return {};
          }
          case 1: {
            CBOR_ASSIGN(intro.from, reader.read_text(cbor::Tags::Skip));
            return {};
          }
          case 2: {
            CBOR_ASSIGN(intro.nonce_d, wire::read_byte_field(reader));
            return {};
          }
          default: {
            CBOR_ASSIGN(intro.mac, wire::read_byte_field(reader));
            return {};
          }
        }
      }));
      return LanWire::Body(std::move(intro));
    }
    case 1: {
      LanWire::Accept accept;
      CBOR_TRY(read_byte_record<1>(reader, kBlobFields, {&accept.blob}));
      return LanWire::Body(std::move(accept));
    }
    case 2: {
      LanWire::Confirm confirm;
      CBOR_TRY(read_byte_record<1>(reader, kBlobFields, {&confirm.blob}));
      return LanWire::Body(std::move(confirm));
    }
    case 3: {
      LanWire::Frame frame;
      CBOR_TRY(wire::read_record(reader, shape_of(kFrameFields), [&](size_t field) -> cbor::Checked {
        if (field == 2) {
          CBOR_ASSIGN(frame.blob, wire::read_byte_field(reader));
        } else {
          CBOR_ASSIGN((field == 0 ? frame.from : frame.to), reader.read_text(cbor::Tags::Skip));
        }
        return {};
      }));
      return LanWire::Body(std::move(frame));
    }
    default: {
      // Ping and Pong: records without fields (an empty map, or an empty
      // array); unknown keys of a map are skipped like anywhere else.
      CBOR_TRY(wire::read_record(reader, wire::RecordShape{.fields = {}, .optional_fields = 0, .forms = wire::RecordForms::MapOrArray},
                                 [](size_t) -> cbor::Checked { return {}; }));
      if (variant == 4) return LanWire::Body(LanWire::Ping{});
      return LanWire::Body(LanWire::Pong{});
    }
  }
}

Decoded<LanMsg::Body> read_msg_body(cbor::Reader& reader, size_t variant) {
  if (variant == 0) {
    LanMsg::Accept accept;
    CBOR_TRY(read_byte_record<3>(reader, kMsgAcceptFields,
                                 {&accept.nonce_d, &accept.nonce_l, &accept.sig_l}));
    return LanMsg::Body(std::move(accept));
  }
  LanMsg::Confirm confirm;
  CBOR_TRY(read_byte_record<2>(reader, kMsgConfirmFields, {&confirm.nonce_l, &confirm.sig_d}));
  return LanMsg::Body(std::move(confirm));
}

// The outer map of one entry and the variant's index by its name.
template <size_t N>
Decoded<size_t> read_variant_name(cbor::Reader& reader, const std::array<std::string_view, N>& names) {
  CBOR_ASSIGN(cbor::Container outer, reader.open_map(cbor::Tags::Skip));
  if (outer.count != 1) return refuse("an outer map that does not hold exactly one entry");
  CBOR_ASSIGN(cbor::Key name, reader.read_key(cbor::KeyKinds::TextOrBytes, cbor::Tags::Skip));
  const std::optional<size_t> variant = index_named(names, name.bytes);
  if (!variant) return refuse("a variant name that names no message");
  return *variant;
}

}  // namespace

void write_lan_wire(const LanWire& wire, std::vector<uint8_t>& out) {
  const std::string_view name = kWireNames[wire.body.index()];
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, LanWire::Intro>) {
          open_variant(out, name, kIntroFields.size());
          cbor::write_text(out, kIntroFields[0]);
          cbor::write_unsigned(out, body.ver);
          write_field(out, kIntroFields[1], body.from);
          write_field(out, kIntroFields[2], body.nonce_d);
          write_field(out, kIntroFields[3], body.mac);
        } else if constexpr (std::is_same_v<Body, LanWire::Accept> ||
                             std::is_same_v<Body, LanWire::Confirm>) {
          open_variant(out, name, 1);
          write_field(out, kBlobFields[0], body.blob);
        } else if constexpr (std::is_same_v<Body, LanWire::Frame>) {
          open_variant(out, name, kFrameFields.size());
          write_field(out, kFrameFields[0], body.from);
          write_field(out, kFrameFields[1], body.to);
          write_field(out, kFrameFields[2], body.blob);
        } else {
          open_variant(out, name, 0);
        }
      },
      wire.body);
}

void write_lan_msg(const LanMsg& msg, std::vector<uint8_t>& out) {
  if (const auto* accept = std::get_if<LanMsg::Accept>(&msg.body)) {
    open_variant(out, kMsgNames[0], kMsgAcceptFields.size());
    write_field(out, kMsgAcceptFields[0], accept->nonce_d);
    write_field(out, kMsgAcceptFields[1], accept->nonce_l);
    write_field(out, kMsgAcceptFields[2], accept->sig_l);
    return;
  }
  const auto& confirm = std::get<LanMsg::Confirm>(msg.body);
  open_variant(out, kMsgNames[1], kMsgConfirmFields.size());
  write_field(out, kMsgConfirmFields[0], confirm.nonce_l);
  write_field(out, kMsgConfirmFields[1], confirm.sig_d);
}

Decoded<LanWire> read_lan_wire(std::span<const uint8_t> bytes, size_t& consumed) {
  consumed = 0;
  cbor::Reader reader(bytes);
  CBOR_ASSIGN(size_t variant, read_variant_name(reader, kWireNames));
  CBOR_ASSIGN(LanWire::Body body, read_wire_body(reader, variant));
  // The outer map's one entry is the whole message; a body in array form
  // leaves the reader inside its array, so anything it holds past the last
  // field counts as not consumed.
  consumed = reader.position();
  return LanWire{std::move(body)};
}

Decoded<LanMsg> read_lan_msg(std::span<const uint8_t> bytes) {
  cbor::Reader reader(bytes);
  CBOR_ASSIGN(size_t variant, read_variant_name(reader, kMsgNames));
  CBOR_ASSIGN(LanMsg::Body body, read_msg_body(reader, variant));
  return LanMsg{std::move(body)};
}

OrError<std::vector<uint8_t>, LanError> frame_bytes(const LanWire& wire) {
  std::vector<uint8_t> frame(kFramePrefixBytes);
  if (const auto* f = std::get_if<LanWire::Frame>(&wire.body)) {
    frame.reserve(kFramePrefixBytes + 64 + f->from.size() + f->to.size() + f->blob.size());
  }
  write_lan_wire(wire, frame);
  const size_t body = frame.size() - kFramePrefixBytes;
  if (body > kLinkBodyLimit) return frame_too_large(body);
  frame[0] = static_cast<uint8_t>(body >> 24);
  frame[1] = static_cast<uint8_t>(body >> 16);
  frame[2] = static_cast<uint8_t>(body >> 8);
  frame[3] = static_cast<uint8_t>(body);
  return frame;
}

OrError<LanWire, LanError> decode_wire(std::span<const uint8_t> body, bool authed) {
  const size_t limit = authed ? kLinkBodyLimit : kHandshakeBodyLimit;
  if (body.size() > limit) return frame_too_large(body.size());
  size_t consumed = 0;
  auto read = read_lan_wire(body, consumed);
  if (!read || consumed != body.size()) return lan_error(LanErrorKind::Undecodable);
  return std::move(read).value();
}

OrError<void, LanError> check_declared_length(uint32_t declared, bool authed) {
  if (declared == 0) return lan_error(LanErrorKind::Undecodable);
  const size_t limit = authed ? kLinkBodyLimit : kHandshakeBodyLimit;
  if (declared > limit) return frame_too_large(declared);
  return {};
}

}  // namespace quorvel::sync::lan
