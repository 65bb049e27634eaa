// The CBOR form of each field value of a server message, shared by the
// writer and by tests that lay bodies out in their other form. Internal to
// the library; stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cbor/writer.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync_proto::encode_detail {

using Bytes = std::vector<uint8_t>;

inline void write_value(Bytes& out, const std::string& text) { cbor::write_text(out, text); }
// As a non-template this wins over the vector template below, which would match equally well, so a
// blob becomes one byte string and not an array of elements.
inline void write_value(Bytes& out, const Bytes& bytes) { cbor::write_bytes(out, bytes); }
inline void write_value(Bytes& out, uint64_t value) { cbor::write_unsigned(out, value); }
// Without its own overload a uint32_t would convert equally well to uint64_t and to bool, and the
// call would be ambiguous.
inline void write_value(Bytes& out, uint32_t value) { cbor::write_unsigned(out, value); }
inline void write_value(Bytes& out, bool value) { cbor::write_bool(out, value); }
inline void write_value(Bytes& out, PairEvent value) { cbor::write_text(out, pair_event_name(value)); }
inline void write_value(Bytes& out, Restriction value) { cbor::write_text(out, restriction_name(value)); }
inline void write_value(Bytes& out, DataPlane value) { cbor::write_text(out, data_plane_name(value)); }
inline void write_value(Bytes& out, DeviceAction value) { cbor::write_text(out, device_action_name(value)); }
inline void write_value(Bytes& out, const RosterEntry& entry) {
  cbor::write_map_head(out, 2);
  cbor::write_text(out, "device");
  cbor::write_text(out, entry.device);
  cbor::write_text(out, "admin");
  cbor::write_bool(out, entry.admin);
}
// The overload for T must be declared above this template: argument-dependent lookup does not
// search encode_detail for types of the enclosing namespace.
template <class T>
void write_value(Bytes& out, const std::optional<T>& value) {
  if (value) {
    // A present but empty string is written as 60, the empty text, and so stays distinct from
    // null.
    write_value(out, *value);
  } else {
    cbor::write_null(out);
  }
}
template <class T>
void write_value(Bytes& out, const std::vector<T>& list) {
  cbor::write_array_head(out, list.size());
  // A list holding just SeatOverage becomes 81 6B "SeatOverage".
  for (const T& element : list) write_value(out, element);
}

}  // namespace quorvel::sync_proto::encode_detail
