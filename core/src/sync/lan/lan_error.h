// LanError: why a LAN connection's framing, handshake or link failed. One
// plain value shared by the framing, the handshake halves, the listener, the
// dialer and the link pumps; each kind has one fixed display text, two of
// them with a fixed detail after the colon and two with a number.
//
// The drivers turn an error into a dropped connection or a link fault and
// show text() where they report it; an inbound connection is never answered
// with one. Plain value type; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::sync::lan {

// Never renumber: the order is the order of the display table.
enum class LanErrorKind : uint8_t {
  Undecodable,
  FrameTooLarge,    // carries the body's byte count
  VersionMismatch,  // carries the peer's version
  OutOfOrder,       // carries a fixed detail text
  IntroNoMatch,
  IntroAmbiguous,
  IntroReplayed,
  ReplayCacheFull,
  PeerKeyUnknown,
  LinkExists,
  SealedUnreadable,
  NonceMismatch,
  BadSignature,
  BadMaterial,  // carries a fixed detail text
};

struct LanError {
  LanErrorKind kind = LanErrorKind::Undecodable;
  uint64_t number = 0;     // FrameTooLarge, VersionMismatch
  std::string_view detail;  // OutOfOrder, BadMaterial: a string literal

  // The display text, e.g. "局域网帧超上限(4097 字节)".
  std::string text() const;

  bool operator==(const LanError&) const = default;
};

inline LanError lan_error(LanErrorKind kind) { return LanError{kind, 0, {}}; }
inline LanError frame_too_large(uint64_t bytes) {
  return LanError{LanErrorKind::FrameTooLarge, bytes, {}};
}
inline LanError out_of_order(std::string_view detail) {
  return LanError{LanErrorKind::OutOfOrder, 0, detail};
}
inline LanError bad_material(std::string_view detail) {
  return LanError{LanErrorKind::BadMaterial, 0, detail};
}

}  // namespace quorvel::sync::lan
