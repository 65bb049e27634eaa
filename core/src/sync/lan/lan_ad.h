// LanAd: a device's LAN advertisement, as a Hello may carry it to the other
// devices of the space; LanListen: the listener it advertises. Plain value
// types; the codec functions keep no state and are safe on any thread.
//
// On the wire inside every Hello that has one, so never change the form:
// - LanAd is a definite map of exactly three entries, "pubkey" (a byte
//   string), "ad_seq" (an unsigned integer), "listen" (null when there is no
//   listener: the key is always written), in this order.
// - LanListen is a definite map of two entries, "port" (an unsigned
//   integer) then "addrs" (a definite array of texts).
// Shortest heads, definite lengths, no tags.
//
// The readers check the form only, never a value: a key of any length, a
// port of 0, an address that is not dotted IPv4 all decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cbor/decoded.h"
#include "cbor/reader.h"

namespace quorvel::sync::lan {

struct LanListen {
  uint16_t port = 0;
  std::vector<std::string> addrs;  // dotted IPv4 addresses, as the sender lists them

  bool operator==(const LanListen&) const = default;
};

struct LanAd {
  std::vector<uint8_t> pubkey;      // the device's LAN public key
  uint64_t ad_seq = 0;              // rises with every new advertisement of the device
  std::optional<LanListen> listen;  // absent when the device does not listen

  bool operator==(const LanAd&) const = default;
};

// Appends the CBOR form of `ad` (and of its listener) to `out`.
void write_lan_ad(const LanAd& ad, std::vector<uint8_t>& out);
void write_lan_listen(const LanListen& listen, std::vector<uint8_t>& out);

// Reads one advertisement at the reader's position and leaves the reader
// behind it. A map (definite or indefinite, tags in front skipped) whose
// keys are definite text or byte strings of at most 4,096 bytes, in any
// order, unknown ones skipped with their values, none twice; "pubkey" and
// "ad_seq" required, "listen" missing or null meaning absent. "pubkey" may
// be a byte string of any length form or an array of integers 0 to 255.
cbor::Decoded<LanAd> read_lan_ad(cbor::Reader& reader);
// The listener by the same key rules: "port" below 65,536 and "addrs" an
// array of texts, both required.
cbor::Decoded<LanListen> read_lan_listen(cbor::Reader& reader);

// The advertisement at the front of `bytes`; whatever follows it is not
// read.
cbor::Decoded<LanAd> decode_lan_ad(std::span<const uint8_t> bytes);

}  // namespace quorvel::sync::lan
