// The writer of the peer message: one form only, shortest heads, definite
// lengths, no tags, the keys in declaration order.
#include "sync/engine/msg.h"

#include "cbor/writer.h"
#include "sync/engine/msg_wire_names.h"

namespace quorvel::sync::engine {
namespace {

using namespace msg_wire;

void write_key_text(std::vector<uint8_t>& out, std::string_view key, std::string_view text) {
  cbor::write_text(out, key);
  cbor::write_text(out, text);
}

// The map head promises kOpsFields.size() entries and the array head one item per op, so exactly
// that many must follow or the reader takes later bytes for missing entries.
void write_body(const Msg::Ops& ops, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kOpsFields.size());
  write_key_text(out, kOpsFields[0], ops.origin);
  cbor::write_text(out, kOpsFields[1]);
  cbor::write_array_head(out, ops.ops.size());
  for (const auto& op : ops.ops) replay::write_cbor(op, out);
}

void write_body(const Msg::Hello& hello, std::vector<uint8_t>& out) {
  // Absent fields are left out, never written as null.
  cbor::write_map_head(out, 1 + (hello.lan ? 1 : 0) + (hello.caps ? 1 : 0));
  // The head above had to count the optional fields before any was written: with caps but no lan
  // it says 2, and the conditions below must then write exactly watermarks and caps.
  cbor::write_text(out, kHelloFields[0]);
  cbor::write_map_head(out, hello.watermarks.size());
  for (const auto& [origin, watermark] : hello.watermarks) {
    cbor::write_text(out, origin);
    cbor::write_int(out, watermark);
  }
  if (hello.lan) {
    cbor::write_text(out, kHelloFields[1]);
    lan::write_lan_ad(*hello.lan, out);
  }
  // Tests presence, not emptiness: an empty capability list is still written, as the key with an
  // array of length 0, and so stays distinct from no list.
  if (hello.caps) {
    cbor::write_text(out, kHelloFields[2]);
    cbor::write_array_head(out, hello.caps->size());
    for (const auto& cap : *hello.caps) cbor::write_text(out, cap);
  }
}

void write_body(const Msg::Want& want, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kWantFields.size());
  write_key_text(out, kWantFields[0], want.origin);
  cbor::write_text(out, kWantFields[1]);
  cbor::write_int(out, want.from_seq);
}

// BlobWant and BlobHave have the same body; only the variant name that write_msg puts in front
// tells them apart.
void write_image_only(std::string_view image_id, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kImageFields.size());
  write_key_text(out, kImageFields[0], image_id);
}

void write_body(const Msg::BlobWant& want, std::vector<uint8_t>& out) {
  write_image_only(want.image_id, out);
}

void write_body(const Msg::BlobHave& have, std::vector<uint8_t>& out) {
  write_image_only(have.image_id, out);
}

// Shared by BlobPull and BlobDeny, whose bodies also differ only by the variant name before them.
void write_image_transfer(std::string_view image_id, std::string_view transfer,
                          std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kTransferFields.size());
  write_key_text(out, kTransferFields[0], image_id);
  write_key_text(out, kTransferFields[1], transfer);
}

void write_body(const Msg::BlobPull& pull, std::vector<uint8_t>& out) {
  write_image_transfer(pull.image_id, pull.transfer, out);
}

void write_body(const Msg::BlobDeny& deny, std::vector<uint8_t>& out) {
  write_image_transfer(deny.image_id, deny.transfer, out);
}

// Each key is taken from kChunkFields by index, so a value must stay paired with the index under
// which read_chunk stores it.
void write_body(const Msg::BlobChunk& chunk, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kChunkFields.size());
  write_key_text(out, kChunkFields[0], chunk.image_id);
  write_key_text(out, kChunkFields[1], chunk.transfer);
  cbor::write_text(out, kChunkFields[2]);
  cbor::write_unsigned(out, chunk.idx);
  cbor::write_text(out, kChunkFields[3]);
  cbor::write_bool(out, chunk.last);
  cbor::write_text(out, kChunkFields[4]);
  cbor::write_bytes(out, chunk.data);
}

}  // namespace

// The index of the active alternative selects the name, so kVariantNames must list the names in
// the order of Msg::Body.
std::string_view variant_name(const Msg& msg) { return kVariantNames[msg.body.index()]; }

void write_msg(const Msg& msg, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, 1);
  cbor::write_text(out, variant_name(msg));
  // Overload resolution picks the body writer; an alternative without a write_body overload does
  // not compile.
  std::visit([&](const auto& body) { write_body(body, out); }, msg.body);
}

}  // namespace quorvel::sync::engine
