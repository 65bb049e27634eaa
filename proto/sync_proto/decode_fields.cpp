#include "sync_proto/decode_fields.h"

#include <initializer_list>
#include <limits>

namespace quorvel::sync_proto::decode_detail {
namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

bool definite_string_next(const In& in) {
  return (in.bytes[in.reader.position()] & 0x1F) != cbor::kIndefinite;
}

// An enumeration value by its name alone: a definite text or byte string of
// at most 4,096 bytes, compared byte for byte. Integers, maps (also a map of
// one entry keyed by the name) and everything else are refused.
template <class E, class NameOf>
Checked read_name(In& in, E& out, std::initializer_list<E> values, NameOf name_of) {
  CBOR_ASSIGN(cbor::Key name, in.reader.read_key(KeyKinds::TextOrBytes, Tags::Skip, cbor::kMaxKeyBytes));
  for (E value : values) {
    if (name_of(value) == name.bytes) {
      out = value;
      return {};
    }
  }
  return refuse("a name that is not in its list");
}

constexpr std::array kRosterEntryFields{
    field<RosterEntry, &RosterEntry::device>("device"),
    field<RosterEntry, &RosterEntry::admin>("admin"),
};

}  // namespace

Checked read_value(In& in, std::string& out) {
  CBOR_ASSIGN(out, in.reader.read_text(Tags::Skip));
  return {};
}

// A byte string (chunks joined) or an array of integers 0..255.
Checked read_value(In& in, std::vector<uint8_t>& out) {
  CBOR_ASSIGN(auto last_tag, in.reader.skip_tags());
  (void)last_tag;
  CBOR_ASSIGN(ItemType type, in.reader.peek());
  if (type == ItemType::Array) {
    CBOR_ASSIGN(cbor::Container array, in.reader.open_array(Tags::Skip));
    if (array.count) out.reserve(in.reader.reserve_hint(*array.count, 1));
    for (;;) {
      CBOR_ASSIGN(bool more, in.reader.has_next());
      if (!more) break;
      uint64_t byte = 0;
      CBOR_TRY(read_value(in, byte));
      if (byte > 255) return refuse("an element of a byte array above 255");
      out.push_back(static_cast<uint8_t>(byte));
    }
    return in.reader.close();
  }
  if (type == ItemType::Bytes && definite_string_next(in)) {
    // A view of the string in the frame, so that a large blob is copied once.
    CBOR_ASSIGN(cbor::Key view, in.reader.read_key(KeyKinds::TextOrBytes, Tags::Skip, kNoLimit));
    const auto* first = reinterpret_cast<const uint8_t*>(view.bytes.data());
    out.assign(first, first + view.bytes.size());
    return {};
  }
  CBOR_ASSIGN(out, in.reader.read_bytes(Tags::Skip));
  return {};
}

Checked read_value(In& in, uint64_t& out) {
  CBOR_ASSIGN(out, in.reader.read_uint64({.tags = Tags::Skip, .big_numbers = true}));
  return {};
}

Checked read_value(In& in, uint32_t& out) {
  uint64_t wide = 0;
  CBOR_TRY(read_value(in, wide));
  if (wide > std::numeric_limits<uint32_t>::max()) return refuse("a value above the 32-bit range");
  out = static_cast<uint32_t>(wide);
  return {};
}

Checked read_value(In& in, bool& out) {
  CBOR_ASSIGN(out, in.reader.read_bool(Tags::Skip));
  return {};
}

Checked read_value(In& in, PairEvent& out) {
  return read_name(in, out, {PairEvent::Joined, PairEvent::Left, PairEvent::Closed}, pair_event_name);
}

Checked read_value(In& in, Restriction& out) {
  return read_name(in, out,
                   {Restriction::FastlaneExhausted, Restriction::SeatOverage, Restriction::AdminAbuse},
                   restriction_name);
}

Checked read_value(In& in, DataPlane& out) {
  return read_name(in, out, {DataPlane::Open, DataPlane::RateLimited, DataPlane::SeatClosed},
                   data_plane_name);
}

Checked read_value(In& in, DeviceAction& out) {
  return read_name(in, out, {DeviceAction::Remove, DeviceAction::GrantAdmin, DeviceAction::RevokeAdmin},
                   device_action_name);
}

Checked read_value(In& in, Lane& out) {
  return read_name(in, out, {Lane::Mail, Lane::Direct}, lane_name);
}

// A map only: the positional form is for message bodies.
Checked read_value(In& in, RosterEntry& out) {
  CBOR_ASSIGN(cbor::Container map, in.reader.open_map(Tags::Skip));
  (void)map;
  return read_fields_by_name(in, kRosterEntryFields, out);
}

}  // namespace quorvel::sync_proto::decode_detail
