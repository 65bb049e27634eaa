// BootMsg: the three messages of a snapshot transfer to a device that joins
// a space with an empty copy of it (ask, announce, send the file in pieces),
// and their CBOR codec. Plain value types; the codec keeps no state and is
// safe on any thread.
//
// On the wire, so never change it (shortest heads, definite lengths, no tags):
// - Req is the bare text "Req" (63 52 65 71);
// - Offer is {"Offer": {"transfer": text, "bytes": integer, "sha256": bytes}};
// - Chunk is {"Chunk": {"transfer": text, "idx": unsigned, "last": bool,
//   "data": bytes}};
// keys in this order. A full chunk with a 26-character transfer id carries
// 65 bytes around its data plus the encoding of its index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cbor/decoded.h"

namespace quorvel::sync::boot {

struct BootMsg {
  // Asks for a snapshot of the space.
  struct Req {
    bool operator==(const Req&) const = default;
  };
  // Announces one transfer.
  struct Offer {
    std::string transfer;         // a fresh ULID of the sender
    int64_t bytes = 0;            // exact size of the snapshot file
    std::vector<uint8_t> sha256;  // the file's digest (32 bytes when valid)
    bool operator==(const Offer&) const = default;
  };
  // One consecutive piece of the file.
  struct Chunk {
    std::string transfer;
    uint32_t idx = 0;   // 0, 1, 2, … in file order
    bool last = false;  // true on the final piece
    std::vector<uint8_t> data;
    bool operator==(const Chunk&) const = default;
  };

  // Index = the variant's number on the wire. Never reorder.
  using Body = std::variant<Req, Offer, Chunk>;
  Body body;

  bool operator==(const BootMsg&) const = default;
};

// Appends the CBOR form of `msg` to `out`; fails only by memory exhaustion.
void write_boot_msg(const BootMsg& msg, std::vector<uint8_t>& out);

// Reads the message at the front of `bytes`, more leniently than the writer
// writes: tags skipped anywhere, names and keys as text or byte strings, the
// content of Offer and Chunk as a map (unknown keys skipped, none twice, none
// missing) or an array in field order, byte fields also as indefinite
// strings or arrays of integers 0 to 255. Bytes after the message are not
// read. Any refusal refuses the whole message.
cbor::Decoded<BootMsg> read_boot_msg(std::span<const uint8_t> bytes);

}  // namespace quorvel::sync::boot
