/*
 * Turns a ServerMsg into CBOR bytes by visiting its variant with one writer object. An overload
 * for a kind with fields announces its field count first, then appends that many key and value
 * pairs through field(), which leaves the form of a value to the write_value overloads. Everything
 * is appended to the single buffer that encode_server owns, so the order of the calls is the order
 * of the bytes.
 */
#include "sync_proto/encode_server.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cbor/writer.h"
#include "sync_proto/encode_values.h"

namespace quorvel::sync_proto {
namespace {

using Bytes = std::vector<uint8_t>;
using M = ServerMsg;

// Room for the heads and names around the variable-length fields, so that a
// message with a large blob is laid out in one allocation and the blob is
// copied exactly once.
constexpr size_t kServerFrameAllowance = 128;

using encode_detail::write_value;

// The opening of a kind with fields: {name: {…fields…}}.
void open_server_kind(Bytes& out, std::string_view name, uint64_t field_count) {
  // The outer map's single value is the inner map. Exactly field_count calls of field() must
  // follow: the head fixes the length and nothing closes the map, so a wrong count makes the item
  // unreadable.
  cbor::write_map_head(out, 1);
  cbor::write_text(out, name);
  cbor::write_map_head(out, field_count);
}

// T selects the write_value overload at compile time, so changing a field's C++ type in ServerMsg
// can change its form on the wire.
template <class T>
void field(Bytes& out, std::string_view key, const T& value) {
  cbor::write_text(out, key);
  write_value(out, value);
}

// Holds a reference to the buffer, so the temporary passed to std::visit writes into the caller's
// vector. A kind added to the variant without an overload here does not compile.
struct ServerKindWriter {
  Bytes& out;
  std::string_view name;

  void operator()(const M::Challenge& m) const {
    open_server_kind(out, name, 1);
    field(out, "nonce", m.nonce);
  }
  void operator()(const M::Authed&) const { cbor::write_text(out, name); }
  void operator()(const M::Err& m) const {
    open_server_kind(out, name, 2);
    field(out, "code", m.code);
    field(out, "msg", m.msg);
  }
  void operator()(const M::Deliver& m) const {
    // Besides the three contents, the message needs 23 bytes for map heads, names and keys and at
    // most 9 for each content's head, 50 in all, which the allowance of 128 covers.
    out.reserve(kServerFrameAllowance + m.from.size() + m.to.size() + m.blob.size());
    open_server_kind(out, name, 3);
    field(out, "from", m.from);
    field(out, "to", m.to);
    field(out, "blob", m.blob);
  }
  void operator()(const M::Ack& m) const {
    // Ack with n = 5 becomes A1 63 "Ack" A1 61 "n" 05.
    open_server_kind(out, name, 1);
    field(out, "n", m.n);
  }
  void operator()(const M::Nack& m) const {
    open_server_kind(out, name, 2);
    field(out, "n", m.n);
    field(out, "code", m.code);
  }
  void operator()(const M::Registered& m) const {
    open_server_kind(out, name, 1);
    field(out, "device", m.device);
  }
  void operator()(const M::SeatLease& m) const {
    open_server_kind(out, name, 1);
    field(out, "device", m.device);
  }
  void operator()(const M::PairSlot& m) const {
    open_server_kind(out, name, 1);
    field(out, "slot", m.slot);
  }
  void operator()(const M::PairMsg& m) const {
    out.reserve(kServerFrameAllowance + m.blob.size());
    open_server_kind(out, name, 2);
    field(out, "slot", m.slot);
    field(out, "blob", m.blob);
  }
  void operator()(const M::PairPeer& m) const {
    open_server_kind(out, name, 1);
    field(out, "event", m.event);
  }
  void operator()(const M::Peer& m) const {
    open_server_kind(out, name, 2);
    field(out, "device", m.device);
    field(out, "online", m.online);
  }
  void operator()(const M::Pong&) const { cbor::write_text(out, name); }
  void operator()(const M::AccountStatusV1& m) const {
    // The count stays 14 when configured_tier or expires_at is absent, because an absent optional
    // still writes its key, with null as the value.
    open_server_kind(out, name, 14);
    field(out, "status_revision", m.status_revision);
    field(out, "server_now", m.server_now);
    field(out, "configured_tier", m.configured_tier);
    field(out, "effective_tier", m.effective_tier);
    field(out, "expires_at", m.expires_at);
    field(out, "seat_count", m.seat_count);
    field(out, "seat_quota", m.seat_quota);
    field(out, "fastlane_used", m.fastlane_used);
    field(out, "fastlane_quota", m.fastlane_quota);
    field(out, "restriction_reasons", m.restriction_reasons);
    field(out, "effective_rate_bps", m.effective_rate_bps);
    field(out, "period_start", m.period_start);
    field(out, "period_end", m.period_end);
    field(out, "data_plane", m.data_plane);
  }
  void operator()(const M::Roster& m) const {
    open_server_kind(out, name, 3);
    field(out, "request", m.request);
    field(out, "revision", m.revision);
    field(out, "devices", m.devices);
  }
  void operator()(const M::DeviceAdminOk& m) const {
    open_server_kind(out, name, 2);
    field(out, "target", m.target);
    // Goes out as the action's name; the byte from device_action_wire_byte belongs to the signed
    // payload.
    field(out, "action", m.action);
  }
  void operator()(const M::RosterNack& m) const {
    open_server_kind(out, name, 2);
    field(out, "n", m.n);
    field(out, "code", m.code);
  }
};

}  // namespace

std::vector<uint8_t> encode_server(const ServerMsg& msg) {
  Bytes out;
  // The name is a view into a constant table, so it stays valid for the whole visit.
  std::visit(ServerKindWriter{out, kind_name(msg)}, msg.kind);
  return out;
}

}  // namespace quorvel::sync_proto
