/*
 * Turns a client message into CBOR bytes: encode() visits the message's variant with KindWriter,
 * whose overload for the held kind appends to one shared buffer. A kind with fields becomes a
 * one-entry map from its name to a map of fields, while a kind without fields is its name alone as
 * a text. Nothing here checks the counts in the heads, so the number given to open_kind must match
 * the fields written after it.
 */
#include "sync_proto/client_msg.h"

#include <span>

#include "cbor/writer.h"

namespace quorvel::sync_proto {

namespace {

using Bytes = std::vector<uint8_t>;

// Room for the heads and names around the variable-length fields, so that a
// message with a large blob is laid out in one allocation and the blob is
// copied exactly once.
constexpr size_t kFrameAllowance = 128;

// The opening of a kind with fields: {name: {…fields…}}.
void open_kind(Bytes& out, std::string_view name, uint64_t field_count) {
  // PairClose with slot 5 comes out as A1, 69 and the name, A1, 64 and "slot", 05.
  cbor::write_map_head(out, 1);
  cbor::write_text(out, name);
  cbor::write_map_head(out, field_count);
}

void text_field(Bytes& out, std::string_view key, std::string_view value) {
  cbor::write_text(out, key);
  cbor::write_text(out, value);
}

void bytes_field(Bytes& out, std::string_view key, std::span<const uint8_t> value) {
  cbor::write_text(out, key);
  cbor::write_bytes(out, value);
}

void unsigned_field(Bytes& out, std::string_view key, uint64_t value) {
  cbor::write_text(out, key);
  cbor::write_unsigned(out, value);
}

// Written only when there is at least one entry; the caller counts it.
void caps_field(Bytes& out, const std::vector<std::string>& caps) {
  // This test must stay the same as the one in with_caps, or the map head would announce a field
  // that is missing or omit one that is there.
  if (caps.empty()) return;
  cbor::write_text(out, "caps");
  cbor::write_array_head(out, caps.size());
  for (const auto& cap : caps) cbor::write_text(out, cap);
}

// The whole list counts as one field, however many entries it has: Auth with two caps gives 3 + 1
// = 4, with none 3.
uint64_t with_caps(uint64_t fields_without, const std::vector<std::string>& caps) {
  return caps.empty() ? fields_without : fields_without + 1;
}

// RegisterDevice and SeatLease differ only in their name.
template <class Registration>
void write_registration(Bytes& out, std::string_view name, const Registration& m) {
  open_kind(out, name, 4);
  text_field(out, "account", m.account);
  text_field(out, "new_device", m.new_device);
  bytes_field(out, "new_pubkey", m.new_pubkey);
  bytes_field(out, "sig_by_old", m.sig_by_old);
}

struct KindWriter {
  // A reference, so the const call operators can still append to the buffer that encode() returns.
  Bytes& out;

  void operator()(const ClientMsg::RegisterFirst& m) const {
    open_kind(out, "RegisterFirst", with_caps(4, m.caps));
    text_field(out, "account", m.account);
    text_field(out, "device", m.device);
    bytes_field(out, "pubkey", m.pubkey);
    bytes_field(out, "sig", m.sig);
    caps_field(out, m.caps);
  }
  void operator()(const ClientMsg::Auth& m) const {
    open_kind(out, "Auth", with_caps(3, m.caps));
    text_field(out, "account", m.account);
    text_field(out, "device", m.device);
    bytes_field(out, "sig", m.sig);
    caps_field(out, m.caps);
  }
  void operator()(const ClientMsg::Send& m) const {
    // The fixed parts need at most 56 bytes even with 9-byte heads, the lane name included, so
    // only the two variable lengths are added to the allowance.
    out.reserve(kFrameAllowance + m.to.size() + m.blob.size());
    open_kind(out, "Send", 4);
    unsigned_field(out, "n", m.n);
    text_field(out, "to", m.to);
    text_field(out, "lane", lane_name(m.lane));
    bytes_field(out, "blob", m.blob);
  }
  void operator()(const ClientMsg::RegisterDevice& m) const { write_registration(out, "RegisterDevice", m); }
  void operator()(const ClientMsg::SeatLease& m) const { write_registration(out, "SeatLease", m); }
  void operator()(const ClientMsg::DeviceAdmin& m) const {
    open_kind(out, "DeviceAdmin", 4);
    text_field(out, "account", m.account);
    text_field(out, "target", m.target);
    text_field(out, "action", device_action_name(m.action));
    bytes_field(out, "sig", m.sig);
  }
  void operator()(const ClientMsg::RosterReq& m) const {
    open_kind(out, "RosterReq", 1);
    unsigned_field(out, "n", m.n);
  }
  void operator()(const ClientMsg::PairOpen&) const { cbor::write_text(out, "PairOpen"); }
  void operator()(const ClientMsg::PairJoin& m) const {
    open_kind(out, "PairJoin", 1);
    unsigned_field(out, "slot", m.slot);
  }
  void operator()(const ClientMsg::PairMsg& m) const {
    out.reserve(kFrameAllowance + m.blob.size());
    open_kind(out, "PairMsg", 2);
    unsigned_field(out, "slot", m.slot);
    bytes_field(out, "blob", m.blob);
  }
  void operator()(const ClientMsg::PairClose& m) const {
    open_kind(out, "PairClose", 1);
    unsigned_field(out, "slot", m.slot);
  }
  void operator()(const ClientMsg::Ping&) const { cbor::write_text(out, "Ping"); }
};

}  // namespace

std::string_view lane_name(Lane lane) {
  // Any value other than Direct is written as Mail, so a new lane needs its own case here.
  return lane == Lane::Direct ? "Direct" : "Mail";
}

std::vector<uint8_t> encode(const ClientMsg& msg) {
  Bytes out;
  // The visit compiles only if KindWriter accepts every alternative, so a new kind needs an
  // overload.
  std::visit(KindWriter{out}, msg.kind);
  return out;
}

}  // namespace quorvel::sync_proto
