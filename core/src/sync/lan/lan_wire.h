// LanWire: every message on a LAN connection (the three handshake messages,
// then sealed peer frames and keep-alives); LanMsg: the handshake payload
// that travels sealed inside Accept and Confirm. Their CBOR codec, the
// length-prefixed frame around a LanWire and its size limits. Plain value
// types; the functions keep no state, do no I/O and are safe on any thread.
//
// The form is on the wire between devices of different versions (see
// lan_wire.md beside this file): never rename, reorder or renumber a
// variant or a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/or_error.h"
#include "cbor/decoded.h"
#include "sync/lan/lan_error.h"

namespace quorvel::sync::lan {

// Body limits, the 4-byte prefix not counted: until the handshake is
// complete, and after it (1 MiB, not a million).
inline constexpr size_t kHandshakeBodyLimit = 4096;
inline constexpr size_t kLinkBodyLimit = size_t{1} << 20;
inline constexpr size_t kFramePrefixBytes = 4;

struct LanWire {
  // Dialer to listener, in clear: the first message of a connection.
  struct Intro {
    uint64_t ver = 0;              // protocol version, 1
    std::string from;              // the dialer's device id
    std::vector<uint8_t> nonce_d;  // the dialer's 32 random bytes
    std::vector<uint8_t> mac;      // the 32-byte introduction MAC
    bool operator==(const Intro&) const = default;
  };
  // Listener to dialer: the sealed LanMsg::Accept.
  struct Accept {
    std::vector<uint8_t> blob;
    bool operator==(const Accept&) const = default;
  };
  // Dialer to listener: the sealed LanMsg::Confirm.
  struct Confirm {
    std::vector<uint8_t> blob;
    bool operator==(const Confirm&) const = default;
  };
  // After the handshake: one sealed peer message from `from` to `to` (a
  // device id, or "*" for every device of the space).
  struct Frame {
    std::string from;
    std::string to;
    std::vector<uint8_t> blob;
    bool operator==(const Frame&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };

  // Indexed by variant number; never reorder.
  using Body = std::variant<Intro, Accept, Confirm, Frame, Ping, Pong>;
  Body body;

  bool operator==(const LanWire&) const = default;
};

// The handshake payload. Lengths are the handshake's to check, not the
// codec's: any byte string reads.
struct LanMsg {
  struct Accept {
    std::vector<uint8_t> nonce_d;  // echo of the dialer's nonce
    std::vector<uint8_t> nonce_l;  // the listener's nonce
    std::vector<uint8_t> sig_l;    // the listener's signature
    bool operator==(const Accept&) const = default;
  };
  struct Confirm {
    std::vector<uint8_t> nonce_l;  // echo of the listener's nonce
    std::vector<uint8_t> sig_d;    // the dialer's signature
    bool operator==(const Confirm&) const = default;
  };

  using Body = std::variant<Accept, Confirm>;
  Body body;

  bool operator==(const LanMsg&) const = default;
};

// Appends the CBOR form: a map of one entry, the variant's name to a map of
// its fields in declaration order (an empty map for Ping and Pong).
void write_lan_wire(const LanWire& wire, std::vector<uint8_t>& out);
void write_lan_msg(const LanMsg& msg, std::vector<uint8_t>& out);

// Reads one message at the start of `bytes` and sets `consumed` to the
// bytes it took. Besides the written form it takes tags before any item,
// names and keys as byte strings, a variant's fields as an array, unknown
// keys (skipped), byte fields as indefinite strings or arrays of integers.
// It refuses an unknown variant name (the case counts), an outer map that
// does not hold exactly one entry, a missing or repeated field, a wrong
// CBOR type, nesting past 256 levels. Never throws.
cbor::Decoded<LanWire> read_lan_wire(std::span<const uint8_t> bytes, size_t& consumed);
// The handshake payload at the start of `bytes`; what follows is not read.
cbor::Decoded<LanMsg> read_lan_msg(std::span<const uint8_t> bytes);

// The whole frame: the body's length as 32-bit big-endian, then the body.
// A body over kLinkBodyLimit, at any stage, is FrameTooLarge with its
// length, and nothing is produced.
OrError<std::vector<uint8_t>, LanError> frame_bytes(const LanWire& wire);

// The frame of a Frame up to its blob: the prefix and every body byte
// before the blob's own, its byte-string head last. Sent followed by the
// blob where it lies, it is byte for byte what frame_bytes gives, with the
// same FrameTooLarge, and spares the copy of a large blob.
OrError<std::vector<uint8_t>, LanError> frame_head(const LanWire::Frame& frame);

// One body (prefix already taken off). The limit is kLinkBodyLimit when
// `authed` (the handshake is complete), else kHandshakeBodyLimit; a longer
// body is FrameTooLarge with its length. A body that does not read as one
// LanWire, or holds anything after it, is Undecodable.
OrError<LanWire, LanError> decode_wire(std::span<const uint8_t> body, bool authed);

// decode_wire on a body the caller gives up, with the same results: a
// Frame's blob written as a definite byte string (always, by our writer)
// that makes up at least half the body becomes the body's own buffer,
// moved to its front, instead of a copy.
OrError<LanWire, LanError> decode_owned_wire(std::vector<uint8_t> body, bool authed);

// The stage limit a frame reader applies to a declared length before it
// reads the body: 0 is Undecodable, above the stage's limit FrameTooLarge.
OrError<void, LanError> check_declared_length(uint32_t declared, bool authed);

}  // namespace quorvel::sync::lan
