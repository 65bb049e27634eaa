// Msg: the one message that the sync engines of two devices of a space send
// each other (op frames, hellos, requests for ops, image blob transfer), and
// its CBOR codec, which is the plaintext of every sealed peer frame. Plain
// value types; the codec keeps no state and is safe on any thread.
//
// The codec checks only the form of a message (variant, keys, CBOR types,
// integer ranges); ids, sequence numbers and emptiness are the engine's to
// judge after decoding. The wire form is described in msg_format.md beside
// this file: on the wire between devices of different versions, so never
// change it, never rename a variant or a field, never reorder them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/decoded.h"
#include "replay/remote_op.h"
#include "sync/lan/lan_ad.h"

namespace quorvel::sync::engine {

struct Msg {
  // Ops of one origin, in the order the engine sends them.
  struct Ops {
    std::string origin;  // device id of the device that created the ops
    std::vector<replay::RemoteOp> ops;
    bool operator==(const Ops&) const = default;
  };
  // What the sender holds of each origin, and what it can do.
  struct Hello {
    // Origin device id -> the sender's watermark of it. std::map keeps the
    // ascending byte order in which the writer emits the entries.
    std::map<std::string, int64_t> watermarks;
    std::optional<lan::LanAd> lan;                 // the sender's LAN advertisement
    std::optional<std::vector<std::string>> caps;  // capability names
    bool operator==(const Hello&) const = default;
  };
  // Asks for the ops of `origin` from `from_seq` on.
  struct Want {
    std::string origin;
    int64_t from_seq = 0;
    bool operator==(const Want&) const = default;
  };
  struct BlobWant {
    std::string image_id;
    bool operator==(const BlobWant&) const = default;
  };
  struct BlobHave {
    std::string image_id;
    bool operator==(const BlobHave&) const = default;
  };
  struct BlobPull {
    std::string image_id;
    std::string transfer;  // id of one transfer of one image between two devices
    bool operator==(const BlobPull&) const = default;
  };
  struct BlobDeny {
    std::string image_id;
    std::string transfer;
    bool operator==(const BlobDeny&) const = default;
  };
  // One chunk of an image's bytes.
  struct BlobChunk {
    std::string image_id;
    std::string transfer;
    uint32_t idx = 0;   // zero-based index of the chunk
    bool last = false;  // true on the image's final chunk
    std::vector<uint8_t> data;
    bool operator==(const BlobChunk&) const = default;
  };

  // The alternatives in declaration order; the index is the variant's
  // number. Never reorder.
  using Body = std::variant<Ops, Hello, Want, BlobWant, BlobHave, BlobPull, BlobDeny, BlobChunk>;
  Body body;

  bool operator==(const Msg&) const = default;
};

// The variant's name as written on the wire: "Ops", "Hello", "Want",
// "BlobWant", "BlobHave", "BlobPull", "BlobDeny" or "BlobChunk".
std::string_view variant_name(const Msg& msg);

// Appends the CBOR form of `msg` to `out` (shortest heads, definite lengths,
// no tags, nothing after the message). Fails only by memory exhaustion
// (std::bad_alloc); an op payload that no reader accepts (NaN, binary) can
// come only from code and raises a Bug, as replay::write_cbor does.
void write_msg(const Msg& msg, std::vector<uint8_t>& out);

// Reads the message at the front of `bytes` (the opened plaintext). Bytes
// after the message are not read and do not change the result. Variant
// names and body keys are at most 4,096 bytes and at most 256 levels are
// open at once. On any refusal nothing of the message is returned; the
// failure's reason is for tests and fuzz logs only.
cbor::Decoded<Msg> read_msg(std::span<const uint8_t> bytes);

}  // namespace quorvel::sync::engine
