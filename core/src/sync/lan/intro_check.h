// The listener's side of an Intro before any handshake state exists: which
// registered space an Intro is meant for (resolve_intro, by its MAC alone,
// since an Intro names no space in clear), and the per-space cache that
// refuses the same Intro twice within ten minutes (DupCache).
//
// Thread safety: pure apart from the cache, which the LAN admission table
// keeps per space and only touches under its one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/or_error.h"
#include "sync/lan/lan_error.h"

namespace quorvel::sync::lan {

// One registered space as the listener sees it: views into the admission
// table, valid while its lock is held.
struct LanAdmit {
  std::string_view space_id;
  std::string_view account_id;
  std::span<const uint8_t, 32> k_acc;
  std::span<const uint8_t, 32> device_key;
  std::string_view device_id;
};

// The fields of an Intro that the resolution reads.
struct IntroFacts {
  std::string_view from;
  std::span<const uint8_t> nonce_d;
  std::span<const uint8_t> mac;
};

struct ResolvedIntro {
  LanAdmit admit;       // the one space whose MAC matched
  size_t position = 0;  // its place in the list given
  std::string from;
  std::vector<uint8_t> nonce_d;
  std::vector<uint8_t> mac;
};

// Computes and compares (in constant time) the MAC of every space in the
// list, also after a match: IntroNoMatch for none (and an empty list),
// IntroAmbiguous for more than one.
OrError<ResolvedIntro, LanError> resolve_intro(std::span<const LanAdmit> admits,
                                               const IntroFacts& intro);

// Whether the Intro's MAC is the one `admit` expects (constant time).
bool intro_mac_matches(const LanAdmit& admit, const IntroFacts& intro);

// The Intros one space saw in the last ten minutes, by (dialer, nonce_d),
// with the time (on the admission table's monotonic milliseconds) each one
// expires. At most kMaxEntries live ones.
struct DupCache {
  static constexpr size_t kMaxEntries = 1024;
  static constexpr uint64_t kLifetimeMs = 600'000;

  using Nonce = std::array<uint8_t, 32>;
  std::map<std::pair<std::string, Nonce>, uint64_t> expiry;

  // Drops the entries that expired at or before now_ms; then IntroReplayed
  // when the pair is present, ReplayCacheFull with kMaxEntries entries left,
  // else registers it until now_ms + kLifetimeMs (saturating). A nonce of
  // another length than 32 is registered by its first 32 bytes, zero-padded
  // (the listener's driver admits only 32-byte nonces).
  OrError<void, LanError> check_and_register(std::string_view from,
                                             std::span<const uint8_t> nonce_d, uint64_t now_ms);
};

}  // namespace quorvel::sync::lan
