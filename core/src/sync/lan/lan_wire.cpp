#include "sync/lan/lan_wire.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "cbor/head.h"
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

// A Frame's body up to the blob's own bytes, its byte-string head last.
void write_frame_head(const LanWire::Frame& frame, std::vector<uint8_t>& out) {
  open_variant(out, kWireNames[3], kFrameFields.size());
  write_field(out, kFrameFields[0], frame.from);
  write_field(out, kFrameFields[1], frame.to);
  cbor::write_text(out, kFrameFields[2]);
  cbor::write_head(out, cbor::Major::Bytes, frame.blob.size());
}

// Fills the 4-byte prefix at the front of `frame` with the body's length,
// or FrameTooLarge when the body is over the link limit.
OrError<void, LanError> put_prefix(std::vector<uint8_t>& frame, size_t body) {
  if (body > kLinkBodyLimit) return frame_too_large(body);
  frame[0] = static_cast<uint8_t>(body >> 24);
  frame[1] = static_cast<uint8_t>(body >> 16);
  frame[2] = static_cast<uint8_t>(body >> 8);
  frame[3] = static_cast<uint8_t>(body);
  return {};
}

// Where a Frame's blob lies in the body when the decoder left it there:
// offset and length.
using BlobAt = std::optional<std::pair<size_t, size_t>>;

// A definite byte string where it stands, stepped over without a copy: its
// offset and length in `input`. nullopt (nothing consumed but tags) for any
// other form of a byte field, which the caller then reads as usual.
Decoded<BlobAt> definite_bytes_at(cbor::Reader& reader, std::span<const uint8_t> input) {
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type != cbor::ItemType::Bytes) return BlobAt{};
  size_t at = reader.position();
  CBOR_ASSIGN(cbor::Head head, cbor::read_head(input, at));
  if (head.indefinite()) return BlobAt{};
  // Checks the declared length against the bytes left.
  CBOR_TRY(reader.skip());
  return BlobAt{std::pair{at, static_cast<size_t>(head.argument)}};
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

// `blob_at`, when given, takes a Frame's definite blob in place of a copy.
Decoded<LanWire::Body> read_wire_body(cbor::Reader& reader, size_t variant,
                                      std::span<const uint8_t> input, BlobAt* blob_at) {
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
          if (blob_at != nullptr) {
            CBOR_ASSIGN(*blob_at, definite_bytes_at(reader, input));
            if (*blob_at) return {};
          }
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

Decoded<LanWire> read_wire_at(std::span<const uint8_t> bytes, size_t& consumed, BlobAt* blob_at) {
  consumed = 0;
  cbor::Reader reader(bytes);
  CBOR_ASSIGN(size_t variant, read_variant_name(reader, kWireNames));
  CBOR_ASSIGN(LanWire::Body body, read_wire_body(reader, variant, bytes, blob_at));
  // The outer map's one entry is the whole message; a body in array form
  // leaves the reader inside its array, so anything it holds past the last
  // field counts as not consumed.
  consumed = reader.position();
  return LanWire{std::move(body)};
}

OrError<LanWire, LanError> decode_body(std::span<const uint8_t> body, bool authed,
                                       BlobAt* blob_at) {
  const size_t limit = authed ? kLinkBodyLimit : kHandshakeBodyLimit;
  if (body.size() > limit) return frame_too_large(body.size());
  size_t consumed = 0;
  auto read = read_wire_at(body, consumed, blob_at);
  if (!read || consumed != body.size()) return lan_error(LanErrorKind::Undecodable);
  return std::move(read).value();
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
          write_frame_head(body, out);
          out.insert(out.end(), body.blob.begin(), body.blob.end());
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
  return read_wire_at(bytes, consumed, nullptr);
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
  if (auto put = put_prefix(frame, frame.size() - kFramePrefixBytes); !put) return put.error();
  return frame;
}

OrError<std::vector<uint8_t>, LanError> frame_head(const LanWire::Frame& frame) {
  std::vector<uint8_t> head(kFramePrefixBytes);
  head.reserve(kFramePrefixBytes + 64 + frame.from.size() + frame.to.size());
  write_frame_head(frame, head);
  if (auto put = put_prefix(head, head.size() - kFramePrefixBytes + frame.blob.size()); !put)
    return put.error();
  return head;
}

OrError<LanWire, LanError> decode_wire(std::span<const uint8_t> body, bool authed) {
  return decode_body(body, authed, nullptr);
}

OrError<LanWire, LanError> decode_owned_wire(std::vector<uint8_t> body, bool authed) {
  BlobAt blob_at;
  auto decoded = decode_body(body, authed, &blob_at);
  if (!decoded || !blob_at) return decoded;
  const auto [offset, length] = *blob_at;
  auto& blob = std::get<LanWire::Frame>(decoded->body).blob;
  if (length < body.size() / 2) {
    // Mostly other bytes: a frame kept for later must not hold up to 1 MiB
    // for a small blob, and the copy is small.
    blob.assign(body.begin() + static_cast<std::ptrdiff_t>(offset),
                body.begin() + static_cast<std::ptrdiff_t>(offset + length));
    return decoded;
  }
  // The blob is the body's tail in the written form: moving it to the front
  // of the buffer already touched costs far less than a new buffer.
  std::memmove(body.data(), body.data() + offset, length);
  body.resize(length);
  blob = std::move(body);
  return decoded;
}

OrError<void, LanError> check_declared_length(uint32_t declared, bool authed) {
  if (declared == 0) return lan_error(LanErrorKind::Undecodable);
  const size_t limit = authed ? kLinkBodyLimit : kHandshakeBodyLimit;
  if (declared > limit) return frame_too_large(declared);
  return {};
}

}  // namespace quorvel::sync::lan
