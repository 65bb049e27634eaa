// RemoteOp: one op-log entry as it travels between the devices of a space
// and as it waits in quarantine. It carries the seven columns of an op-log
// row, the payload parsed into a JSON value. Plain value type; the functions
// below keep no state and are safe on any thread.
//
// Two encodings, both on the wire or on disk, so never change them:
// - CBOR: a definite map of exactly seven entries, keyed by the field names
//   in declaration order (so every record begins A7 65 6F 70 5F 69 64),
//   texts as text strings, the payload as its CBOR item (see
//   cbor/payload.h), origin_seq as an integer; shortest heads, no tags. A
//   list of records is a definite array of them.
// - JSON: one compact object with the same members in the same order, the
//   payload inline in its canonical form (oplog/canonical_json.h).
//
// The readers look only at the form of a record (which keys, which types);
// the values are judged by the op shape check and the engine.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/decoded.h"
#include "cbor/reader.h"

namespace quorvel::replay {

struct RemoteOp {
  std::string op_id;       // a ULID in a valid op
  std::string hlc;         // the op's HLC stamp in its text form
  std::string entity;      // entity kind the op is about
  std::string entity_id;   // id of that entity
  std::string kind;        // op kind
  nlohmann::json payload;  // an object in every valid op
  int64_t origin_seq = 0;  // the origin device's emission number
};

// Field by field, the payloads by their canonical text: 1 and 1.0 differ,
// although the JSON library's == calls them equal.
bool operator==(const RemoteOp& a, const RemoteOp& b);

// Appends the CBOR form of one record to `out`. The payload must hold
// nothing that no reader of this system accepts (a NaN or infinite float, a
// binary value): such a payload can come only from code, never from input,
// so it raises a Bug, with `out` left as it was.
void write_cbor(const RemoteOp& op, std::vector<uint8_t>& out);

// The number of bytes write_cbor would append for `op`, counted by the same
// writer without a buffer, so that the byte budgets of frames can measure
// every op without allocating. Raises a Bug where write_cbor would.
size_t encoded_op_len(const RemoteOp& op);

// Reads one record at the reader's position and leaves the reader behind
// it. Keys are definite text or byte strings of at most 4,096 bytes, as in
// the peer message around the record; they may come in any order, unknown
// keys are skipped with their values, each of the seven must occur exactly
// once; maps, arrays and text values may have indefinite lengths; tags in
// front of the record, a text field or origin_seq are skipped, and
// origin_seq may be a big number that fits (not the payload, where a tag is
// refused). The levels of the record and its payload count in the reader's
// depth.
cbor::Decoded<RemoteOp> read_cbor(cbor::Reader& reader);

// Reads one list of records: an array of definite or indefinite length,
// tags in front of it skipped. A byte string in its place counts as a list
// of byte values, none of which is a record, so only the empty byte string
// passes, as the empty list. One refused record refuses the whole list. Sets
// no limit on the number of records.
cbor::Decoded<std::vector<RemoteOp>> read_cbor_list(cbor::Reader& reader);

// The JSON form of one record.
std::string to_json_bytes(const RemoteOp& op);

// Reads the one record that `bytes` holds: an object (keys in any order,
// unknown ones skipped), or an array of the seven values in field order,
// optionally surrounded by JSON white space and nothing else. Read by the
// strict JSON reader: repeated keys, NaN and overflowing numbers, lone
// surrogates and text that is not UTF-8 are refused. origin_seq must be a
// JSON integer that fits 64 signed bits.
cbor::Decoded<RemoteOp> from_json_bytes(std::string_view bytes);

}  // namespace quorvel::replay
