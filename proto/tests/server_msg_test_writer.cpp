/*
 * Encodes a ServerMsg as CBOR with its body as an array of values. The writer visits the message's
 * kind: a kind without fields becomes a bare text, while any other kind goes through its body_of
 * overload, which hands its fields one by one to a Body, and Body::write puts them behind an array
 * head. The order of the add() calls is the order on the wire, so it carries all the meaning that
 * the names carry in the other form.
 */
#include "server_msg_test_writer.h"

#include <string_view>
#include <utility>

#include "cbor/writer.h"
#include "sync_proto/encode_values.h"

namespace quorvel::sync_proto::testing {
namespace {

using Bytes = std::vector<uint8_t>;

using encode_detail::write_value;

// The field values of one body, each already written, in declaration order.
class Body {
 public:
  template <class T>
  Body& add(std::string_view name, const T& value) {
    Bytes written;
    // Encoded into a buffer of its own, since the array head comes first and needs the final
    // number of fields.
    write_value(written, value);
    fields_.emplace_back(name, std::move(written));
    return *this;
  }

  void write(Bytes& out) const {
    // The count is the number of add() calls: Deliver adds three values, so its head is 83.
    cbor::write_array_head(out, fields_.size());
    for (const auto& [name, value] : fields_) out.insert(out.end(), value.begin(), value.end());
  }

 private:
  // The names are kept to show which field each value is.
  std::vector<std::pair<std::string_view, Bytes>> fields_;
};

using M = ServerMsg;

// add() returns an lvalue reference to the temporary, so without std::move the fields would be
// copied into the result.
Body body_of(const M::Challenge& m) { return std::move(Body().add("nonce", m.nonce)); }
Body body_of(const M::Err& m) { return std::move(Body().add("code", m.code).add("msg", m.msg)); }
Body body_of(const M::Deliver& m) {
  return std::move(Body().add("from", m.from).add("to", m.to).add("blob", m.blob));
}
Body body_of(const M::Ack& m) { return std::move(Body().add("n", m.n)); }
Body body_of(const M::Nack& m) { return std::move(Body().add("n", m.n).add("code", m.code)); }
Body body_of(const M::Registered& m) { return std::move(Body().add("device", m.device)); }
Body body_of(const M::SeatLease& m) { return std::move(Body().add("device", m.device)); }
Body body_of(const M::PairSlot& m) { return std::move(Body().add("slot", m.slot)); }
Body body_of(const M::PairMsg& m) { return std::move(Body().add("slot", m.slot).add("blob", m.blob)); }
Body body_of(const M::PairPeer& m) { return std::move(Body().add("event", m.event)); }
Body body_of(const M::Peer& m) { return std::move(Body().add("device", m.device).add("online", m.online)); }
Body body_of(const M::AccountStatusV1& m) {
  Body body;
  // These fourteen calls give the head 8e. Two neighbours of one type, such as seat_count and
  // seat_quota, could be swapped without a compile error.
  body.add("status_revision", m.status_revision)
      .add("server_now", m.server_now)
      .add("configured_tier", m.configured_tier)
      .add("effective_tier", m.effective_tier)
      .add("expires_at", m.expires_at)
      .add("seat_count", m.seat_count)
      .add("seat_quota", m.seat_quota)
      .add("fastlane_used", m.fastlane_used)
      .add("fastlane_quota", m.fastlane_quota)
      .add("restriction_reasons", m.restriction_reasons)
      .add("effective_rate_bps", m.effective_rate_bps)
      .add("period_start", m.period_start)
      .add("period_end", m.period_end)
      .add("data_plane", m.data_plane);
  return body;
}
Body body_of(const M::Roster& m) {
  return std::move(Body().add("request", m.request).add("revision", m.revision).add("devices", m.devices));
}
Body body_of(const M::DeviceAdminOk& m) {
  return std::move(Body().add("target", m.target).add("action", m.action));
}
Body body_of(const M::RosterNack& m) { return std::move(Body().add("n", m.n).add("code", m.code)); }

}  // namespace

std::vector<uint8_t> write_server_msg_by_position_for_test(const ServerMsg& msg) {
  Bytes out;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // These two kinds have no body_of overload, so the other branch must be discarded at
        // compile time; a new kind needs an overload or a place here.
        if constexpr (std::is_same_v<Kind, M::Authed> || std::is_same_v<Kind, M::Pong>) {
          cbor::write_text(out, kind_name(msg));
        } else {
          cbor::write_map_head(out, 1);
          cbor::write_text(out, kind_name(msg));
          body_of(kind).write(out);
        }
      },
      msg.kind);
  return out;
}

}  // namespace quorvel::sync_proto::testing
