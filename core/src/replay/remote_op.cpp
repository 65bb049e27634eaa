#include "replay/remote_op.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "base/bug.h"
#include "cbor/canonical_text.h"
#include "cbor/payload.h"
#include "cbor/strict_json.h"
#include "cbor/writer.h"
#include "oplog/canonical_json.h"

namespace quorvel::replay {
namespace {

using cbor::Decoded;
using cbor::refuse;

// The fields in declaration order, which is also the key order of both forms.
enum Field : size_t { kOpId, kHlc, kEntity, kEntityId, kKind, kPayload, kOriginSeq, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "op_id", "hlc", "entity", "entity_id", "kind", "payload", "origin_seq"};

// No record is shorter on the wire than its seven keys; bounds what a list
// reserves for the count it declares.
constexpr size_t kMinRecordBytes = 52;

std::optional<Field> field_named(std::string_view key) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// The text member of `field` (one of the first five), const or not as `op`.
template <class Op>
auto& text_field(Op& op, Field field) {
  switch (field) {
    case kOpId:
      return op.op_id;
    case kHlc:
      return op.hlc;
    case kEntity:
      return op.entity;
    case kEntityId:
      return op.entity_id;
    case kKind:
      return op.kind;
    case kPayload:
    case kOriginSeq:
    case kFieldCount:
      break;
  }
  raise_bug("记录的非文本字段没有文本成员");
}

cbor::DecodeFailure missing_field(const std::bitset<kFieldCount>& seen) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (!seen[i]) return refuse(fmt::format("missing field `{}`", kFieldNames[i]));
  }
  return refuse("missing field");
}

// Whether the canonical JSON text can carry the value unchanged: it would
// write a NaN or an infinity as null, and binary values are not JSON.
bool json_writable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& element : value) {
        if (!json_writable(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

[[noreturn]] void unwritable_payload(const RemoteOp& op, std::string_view why) {
  raise_bug(fmt::format("op {} 的载荷含无法编码的值({}),必是 bug", op.op_id, why));
}

Decoded<int64_t> origin_seq_from_json(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto magnitude = value.get<uint64_t>();
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(magnitude);
    }
    return refuse("origin_seq out of the range of a signed 64-bit integer");
  }
  return refuse(fmt::format("origin_seq must be an integer, not {}", value.type_name()));
}

// Fills one field from the JSON value given for it.
cbor::Checked set_from_json(RemoteOp& op, Field field, nlohmann::json&& value) {
  if (field == kPayload) {
    op.payload = std::move(value);
    return {};
  }
  if (field == kOriginSeq) {
    CBOR_ASSIGN(op.origin_seq, origin_seq_from_json(value));
    return {};
  }
  if (!value.is_string()) {
    return refuse(
        fmt::format("`{}` must be a string, not {}", kFieldNames[field], value.type_name()));
  }
  text_field(op, field) = std::move(value.get_ref<std::string&>());
  return {};
}

// One record in declaration order, to a buffer or to a byte counter; a
// payload with no CBOR form is refused with the sink as it was.
template <class Out>
cbor::Checked write_record(const RemoteOp& op, Out& out) {
  cbor::write_map_head(out, kFieldCount);
  for (Field field : {kOpId, kHlc, kEntity, kEntityId, kKind}) {
    cbor::write_text(out, kFieldNames[field]);
    cbor::write_text(out, text_field(op, field));
  }
  cbor::write_text(out, kFieldNames[kPayload]);
  CBOR_TRY(cbor::write_payload(op.payload, out));
  cbor::write_text(out, kFieldNames[kOriginSeq]);
  cbor::write_int(out, op.origin_seq);
  return {};
}

void append_json_string(std::string& out, const std::string& text) {
  out += oplog::canonical_json(nlohmann::json(text));
}

}  // namespace

size_t encoded_op_len(const RemoteOp& op) {
  cbor::ByteCounter counter;
  if (auto counted = write_record(op, counter); !counted) {
    unwritable_payload(op, counted.reason());
  }
  return counter.bytes;
}

bool operator==(const RemoteOp& a, const RemoteOp& b) {
  return a.op_id == b.op_id && a.hlc == b.hlc && a.entity == b.entity &&
         a.entity_id == b.entity_id && a.kind == b.kind && a.origin_seq == b.origin_seq &&
         cbor::payload_equal(a.payload, b.payload);
}

void write_cbor(const RemoteOp& op, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  if (auto written = write_record(op, out); !written) {
    out.resize(start);
    unwritable_payload(op, written.reason());
  }
}

Decoded<RemoteOp> read_cbor(cbor::Reader& reader) {
  CBOR_TRY(reader.open_map(cbor::Tags::Skip));
  RemoteOp op;
  std::bitset<kFieldCount> seen;
  // No map of this system names a key twice, unknown keys included.
  std::set<std::string, std::less<>> unknown_seen;
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    // Keys as the peer message's own: definite text or byte strings of at
    // most 4,096 bytes, compared byte for byte.
    CBOR_ASSIGN(cbor::Key key, reader.read_key(cbor::KeyKinds::TextOrBytes, cbor::Tags::Refuse));
    std::optional<Field> field = field_named(key.bytes);
    if (!field) {
      if (!unknown_seen.emplace(key.bytes).second) return refuse("a key named twice in a record");
      CBOR_TRY(reader.skip());
      continue;
    }
    if (seen[*field]) return refuse(fmt::format("duplicate field `{}`", kFieldNames[*field]));
    seen.set(*field);
    if (*field == kPayload) {
      CBOR_ASSIGN(op.payload, cbor::read_payload(reader));
    } else if (*field == kOriginSeq) {
      CBOR_ASSIGN(op.origin_seq,
                  reader.read_int64({.tags = cbor::Tags::Skip, .big_numbers = true}));
    } else {
      CBOR_ASSIGN(text_field(op, *field), reader.read_text(cbor::Tags::Skip));
    }
  }
  CBOR_TRY(reader.close());
  if (!seen.all()) return missing_field(seen);
  return op;
}

Decoded<std::vector<RemoteOp>> read_cbor_list(cbor::Reader& reader) {
  CBOR_TRY(reader.skip_tags());
  CBOR_ASSIGN(cbor::ItemType type, reader.peek());
  if (type == cbor::ItemType::Bytes) {
    // A sequence of byte values: each would have to be a record, and none is.
    CBOR_ASSIGN(std::vector<uint8_t> bytes, reader.read_bytes(cbor::Tags::Refuse));
    if (!bytes.empty()) return refuse("a byte value in a list of records is not a record");
    return std::vector<RemoteOp>{};
  }
  CBOR_ASSIGN(cbor::Container list, reader.open_array(cbor::Tags::Refuse));
  std::vector<RemoteOp> ops;
  if (list.count) ops.reserve(reader.reserve_hint(*list.count, sizeof(RemoteOp), kMinRecordBytes));
  for (;;) {
    CBOR_ASSIGN(bool more, reader.has_next());
    if (!more) break;
    CBOR_ASSIGN(RemoteOp op, read_cbor(reader));
    ops.push_back(std::move(op));
  }
  CBOR_TRY(reader.close());
  return ops;
}

std::string to_json_bytes(const RemoteOp& op) {
  if (!json_writable(op.payload)) unwritable_payload(op, "NaN, an infinity or a binary value");
  std::string out = "{";
  for (Field field : {kOpId, kHlc, kEntity, kEntityId, kKind}) {
    if (field != kOpId) out += ',';
    out += '"';
    out += kFieldNames[field];
    out += "\":";
    append_json_string(out, text_field(op, field));
  }
  out += ",\"payload\":";
  out += oplog::canonical_json(op.payload);
  out += fmt::format(",\"origin_seq\":{}}}", op.origin_seq);
  return out;
}

Decoded<RemoteOp> from_json_bytes(std::string_view bytes) {
  CBOR_ASSIGN(nlohmann::json value, cbor::parse_strict_json(bytes));
  RemoteOp op;
  if (value.is_object()) {
    // The strict reader has refused repeated keys already; others are skipped.
    for (size_t i = 0; i < kFieldCount; ++i) {
      auto member = value.find(kFieldNames[i]);
      if (member == value.end()) return refuse(fmt::format("missing field `{}`", kFieldNames[i]));
      CBOR_TRY(set_from_json(op, static_cast<Field>(i), std::move(*member)));
    }
    return op;
  }
  if (value.is_array()) {
    if (value.size() != kFieldCount) {
      return refuse(
          fmt::format("a record as an array holds {} values, not {}", kFieldCount, value.size()));
    }
    for (size_t i = 0; i < kFieldCount; ++i) {
      CBOR_TRY(set_from_json(op, static_cast<Field>(i), std::move(value[i])));
    }
    return op;
  }
  return refuse(fmt::format("a record must be an object or an array, not {}", value.type_name()));
}

}  // namespace quorvel::replay
